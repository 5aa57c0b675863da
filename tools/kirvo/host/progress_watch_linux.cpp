#include "progress_watch.h"

#include "device_link/frame.h"
#include "linux/device_directory.h"
#include "message/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::uint64_t Little(const std::uint8_t* pBytes, std::size_t nBytes) {
    std::uint64_t nValue = 0;
    for (std::size_t i = 0; i < nBytes; ++i) {
        nValue |= std::uint64_t{pBytes[i]} << (8 * i);
    }
    return nValue;
}

// The conversion of sPath among torbixd's, if it reports one.
std::optional<Record> Ask(const std::string& sPath) {
    const char* pszDir = std::getenv(kirvo::platform::kDeviceDirectoryVariable);
    const std::string sSocket = std::string(pszDir != nullptr && *pszDir != '\0'
                                                ? pszDir
                                                : kirvo::platform::kDefaultDeviceDirectory) +
                                "/TORBIX";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (sSocket.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, sSocket.c_str(), sSocket.size() + 1);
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
        ::connect(nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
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
    if (!bAnswered || output.size() < 4) {
        return std::nullopt;
    }
    const std::uint64_t nCount = Little(output.data(), 4);
    std::size_t nAt = 4;
    for (std::uint64_t n = 0; n < nCount; ++n) {
        if (output.size() - nAt < kirvo::kProgressRecordBytes) {
            return std::nullopt;
        }
        const std::uint8_t* p = output.data() + nAt;
        const std::size_t nPath = Little(p + 2, 2);
        if (output.size() - nAt - kirvo::kProgressRecordBytes < nPath) {
            return std::nullopt;
        }
        const std::string sFolder(reinterpret_cast<const char*>(p + kirvo::kProgressRecordBytes),
                                  nPath);
        nAt += kirvo::kProgressRecordBytes + nPath;
        if (sFolder == sPath) {
            return Record{p[1], Little(p + 4, 8), Little(p + 12, 8), Little(p + 20, 8),
                          Little(p + 28, 8)};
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
    char* pszReal = ::realpath(sPath.c_str(), nullptr);
    m_pState->sPath = pszReal != nullptr ? pszReal : sPath;
    std::free(pszReal);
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
