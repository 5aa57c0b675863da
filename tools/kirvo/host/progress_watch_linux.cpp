#include "progress_watch.h"

#include "host/folder_path.h"
#include "protocol/device_directory.h"
#include "protocol/frame.h"
#include "protocol/progress_record.h"
#include "protocol/unix_address.h"
#include "protocol/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace kirvo_cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCapacity = 64 << 10;

struct Record {
    std::uint8_t nPhase = 0;
    std::uint64_t nEntriesDone = 0, nEntriesTotal = 0, nBytesDone = 0, nBytesTotal = 0;
};

// The conversion of sPath among torbixd's, if it reports one.
std::optional<Record> Ask(const std::string& sPath) {
    const auto address = kirvo::UnixAddress(kirvo::platform::ControlDeviceSocket());
    if (!address) {
        return std::nullopt;
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> output;
    std::uint8_t request[kirvo::frame::kRequestHeaderBytes];
    kirvo::frame::EncodeRequestHeader({kirvo::IOCTL_CONVERSION_PROGRESS, 0, kCapacity}, request);
    iovec part{request, sizeof request};
    std::uint8_t replyBytes[kirvo::frame::kReplyHeaderBytes];
    bool bAnswered =
        ::connect(nSocket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        kirvo::frame::SendAll(nSocket, &part, 1) == kirvo::frame::IoResult::Done &&
        kirvo::frame::ReceiveExact(nSocket, replyBytes, sizeof replyBytes) ==
            kirvo::frame::IoResult::Done;
    if (bAnswered) {
        const auto reply = kirvo::frame::DecodeReplyHeader(replyBytes);
        bAnswered = reply.nStatus == 0 && reply.nOutputBytes <= kCapacity;
        if (bAnswered) {
            output.resize(reply.nOutputBytes);
            bAnswered = output.empty() ||
                        kirvo::frame::ReceiveExact(nSocket, output.data(), output.size()) ==
                            kirvo::frame::IoResult::Done;
        }
    }
    ::close(nSocket);
    const auto running = bAnswered ? kirvo::DecodeConversionProgress(output) : std::nullopt;
    if (!running) {
        return std::nullopt;
    }
    for (const kirvo::ConversionProgress& progress : *running) {
        if (progress.sFolder == sPath) {
            return Record{progress.nPhase, progress.nEntriesDone, progress.nEntriesTotal,
                          progress.nBytesDone, progress.nBytesTotal};
        }
    }
    return std::nullopt;
}

std::string Duration(double nSeconds) {
    const auto nWhole = static_cast<long long>(nSeconds + 0.5);
    char szText[32];
    std::snprintf(szText, sizeof szText, "%lld:%02lld", nWhole / 60, nWhole % 60);
    return szText;
}

} // namespace

struct ProgressWatch::State {
    std::string sPath;
    bool bDraw = false;
    bool bDrawn = false;
    std::mutex mutex;
    std::condition_variable wake;
    bool bStop = false;
    std::optional<Record> last;
    Clock::time_point start = Clock::now();
    std::thread thread;

    void Draw(const Record& record) {
        // Phases past copying: the swap, then the old tree's removal.
        if (record.nPhase >= 2) {
            std::fprintf(stderr, "\rkirvo: converted %llu entries, %.1f MiB; %s\033[K",
                         static_cast<unsigned long long>(record.nEntriesTotal),
                         double(record.nBytesTotal) / (1 << 20),
                         record.nPhase == 2 ? "swapping the folders" : "removing the old copy");
            std::fflush(stderr);
            bDrawn = true;
            return;
        }
        const double nSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double nRate = nSeconds > 0 ? double(record.nBytesDone) / nSeconds : 0;
        std::string sLeft;
        if (nRate > 0 && record.nBytesTotal > record.nBytesDone) {
            sLeft = ", about " + Duration(double(record.nBytesTotal - record.nBytesDone) / nRate) +
                    " left";
        }
        std::fprintf(stderr,
                     "\rkirvo: converting: %llu of %llu entries, %.1f of %.1f MiB, %.1f MiB/s%s"
                     "\033[K",
                     static_cast<unsigned long long>(record.nEntriesDone),
                     static_cast<unsigned long long>(record.nEntriesTotal),
                     double(record.nBytesDone) / (1 << 20), double(record.nBytesTotal) / (1 << 20),
                     nRate / (1 << 20), sLeft.c_str());
        std::fflush(stderr);
        bDrawn = true;
    }

    void Run() {
        std::unique_lock lock(mutex);
        while (!bStop) {
            lock.unlock();
            const auto record = Ask(sPath);
            lock.lock();
            if (record) {
                last = record;
                if (bDraw) {
                    Draw(*record);
                }
            }
            wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return bStop; });
        }
    }

    void Stop() {
        {
            const std::lock_guard lock(mutex);
            bStop = true;
        }
        wake.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
        if (bDrawn) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            bDrawn = false;
        }
    }
};

ProgressWatch::ProgressWatch(const std::string& sPath) : m_pState(std::make_unique<State>()) {
    m_pState->sPath = ResolvedFolder(sPath);
    m_pState->bDraw = ::isatty(STDERR_FILENO) != 0;
    m_pState->thread = std::thread([pState = m_pState.get()] { pState->Run(); });
}

ProgressWatch::~ProgressWatch() {
    m_pState->Stop();
}

std::optional<ConversionTotals> ProgressWatch::Finish() {
    m_pState->Stop();
    const auto record = Ask(m_pState->sPath);
    if (!record) {
        return std::nullopt;
    }
    return ConversionTotals{record->nEntriesTotal, record->nBytesTotal};
}

} // namespace kirvo_cli
