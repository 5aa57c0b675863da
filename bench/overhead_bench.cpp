// Library overhead: each export against a device that answers at once, and beside it the
// floor of that export written out plainly: the same request bytes over the same socket
// (connect, the peer's credentials, one send, one bounded receive, close) and one write of the
// same trace bytes to the same sink; for folder commands also the system calls the path
// steps must make (the lstat of the long-name step, one mount-change poll). Both run with
// the trace going to /dev/null and to a pipe that another thread drains. Folder exports
// resolve their volume on a scratch tmpfs, so they need root.
#include "bench.h"
#include "kirvo.h"
#include "mount_sandbox.h"
#include "platform.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace kirvo::bench {
namespace {

const Bytes kKeyReply = {0x01, 0x00, 0x13, 0x00};
const Bytes kFolderReply = {0x01, 0x00, 0x26, 0x00};
const std::uint8_t kTags[] = {0x01, 0x00, 0x20, 0x07};
constexpr std::size_t kReplyHeaderBytes = 8;
// Untimed calls before each measurement, so that both sides start with warm caches and a
// sink that has settled.
constexpr int kWarmUpCalls = 200;

// The scratch volume of the folder exports and its device name, made once.
struct Volume {
    test::ScratchVolume scratch;
    std::u16string folder; // <root>/Data
    std::string folderText;
    std::string device; // Volume{GUID}
};

const Volume* TheVolume() {
    static const std::optional<Volume*> volume = []() -> std::optional<Volume*> {
        if (!test::IsMountSandboxReady()) {
            return std::nullopt;
        }
        auto* pVolume = new Volume;
        if (!pVolume->scratch.IsMounted()) {
            return std::nullopt;
        }
        const std::string root = pVolume->scratch.Dir();
        std::filesystem::create_directories(root + "/Data");
        pVolume->folderText = root + "/Data";
        pVolume->folder = std::u16string(root.begin(), root.end()) + u"/Data";
        const std::u16string mountPoint = std::u16string(root.begin(), root.end()) + u"/";
        WCHAR szName[260];
        if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), szName, 260)) {
            return std::nullopt;
        }
        // \\?\Volume{GUID}\ -> Volume{GUID}
        for (const WCHAR* p = szName + 4; *p != 0; ++p) {
            pVolume->device += static_cast<char>(*p);
        }
        pVolume->device.pop_back();
        return pVolume;
    }();
    return volume.value_or(nullptr);
}

struct Export {
    const char* pszName;
    bool bFolder;
    std::function<int()> call;
    int nSuccess;
};

const Volume& V() {
    return *TheVolume();
}

const Export kExports[] = {
    {"AddEncryptionKey", false, [] { return int{AddEncryptionKey("correct horse battery")}; }, 1},
    {"DelKey", false, [] { return int{DelKey()}; }, 1},
    {"DeleteAllKeys", false, [] { return int{DeleteAllKeys()}; }, 1},
    {"CoverFolder", true, [] { return int{CoverFolder(V().folder.c_str())}; }, 1},
    {"CoverFolderWithTags", true,
     [] { return int{CoverFolderWithTags(V().folder.c_str(), kTags, sizeof kTags)}; }, 1},
    {"DelFilter", true, [] { return int{DelFilter(V().folder.c_str())}; }, 1},
    {"UnCoverFolder", true, [] { return int{UnCoverFolder(V().folder.c_str())}; }, 1},
    {"AccessTest", true, [] { return int{AccessTest(V().folder.c_str())}; }, 0},
};

enum class Sink { Null, Pipe };

// Standard output, while this lives, is a pipe that a thread of its own reads empty.
class DrainedPipe {
public:
    DrainedPipe() {
        std::fflush(stdout);
        m_nSaved = ::dup(STDOUT_FILENO);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("no pipe");
        }
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        m_nRead = ends[0];
        m_drain = std::thread([nRead = m_nRead] {
            char buffer[65536];
            while (::read(nRead, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~DrainedPipe() {
        std::fflush(stdout);
        ::dup2(m_nSaved, STDOUT_FILENO); // the last write end: the reader sees its end
        ::close(m_nSaved);
        m_drain.join();
        ::close(m_nRead);
    }
    DrainedPipe(const DrainedPipe&) = delete;
    DrainedPipe& operator=(const DrainedPipe&) = delete;

private:
    int m_nSaved = -1;
    int m_nRead = -1;
    std::thread m_drain;
};

std::optional<std::string> DeviceOf(const Export& e, benchmark::State& state) {
    if (!e.bFolder) {
        return "TORBIX";
    }
    if (TheVolume() == nullptr) {
        state.SkipWithError("folder exports need root for a private mount namespace and tmpfs");
        return std::nullopt;
    }
    return V().device;
}

// The bytes an export writes to standard output, from one call.
std::string TraceOf(const Export& e) {
    std::fflush(stdout);
    std::FILE* pFile = std::tmpfile();
    const int nSaved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(pFile), STDOUT_FILENO);
    e.call();
    std::fflush(stdout);
    ::dup2(nSaved, STDOUT_FILENO);
    ::close(nSaved);
    std::string text;
    std::rewind(pFile);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pFile)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(pFile);
    return text;
}

void Library(benchmark::State& state, const Export& e, Sink sink) {
    const auto device = DeviceOf(e, state);
    if (!device) {
        return;
    }
    InstantDevice instant(*device, e.bFolder ? kFolderReply : kKeyReply);
    e.call(); // the first call reads the mount table
    const std::optional<DrainedPipe> pipe =
        sink == Sink::Pipe ? std::make_optional<DrainedPipe>() : std::nullopt;
    for (int i = 0; i < kWarmUpCalls; ++i) {
        e.call();
    }
    for (auto _ : state) {
        if (e.call() != e.nSuccess) {
            state.SkipWithError("the export failed");
            break;
        }
    }
    // AccessTest keeps its volume open by design; the next key command would close it.
    DelKey();
}

void Floor(benchmark::State& state, const Export& e, Sink sink) {
    const auto device = DeviceOf(e, state);
    if (!device) {
        return;
    }
    const Bytes& answer = e.bFolder ? kFolderReply : kKeyReply;
    InstantDevice instant(*device, answer);
    const std::string trace = TraceOf(e); // also the bytes it sends
    DelKey();
    const Bytes request =
        RequestFrame(instant.LastCode(), instant.LastInput(), instant.LastCapacity());
    const std::string path = DeviceDirectory() + "/" + *device;
    Bytes reply(kReplyHeaderBytes + answer.size());
    // The path steps' own system calls, on what the library keeps open: its mountinfo.
    const int nMountInfo = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // What failed, or null.
    const auto Call = [&]() -> const char* {
        if (e.bFolder) {
            pollfd entry{nMountInfo, POLLPRI, 0};
            if (::lstat(V().folderText.c_str(), &info) != 0 || ::poll(&entry, 1, 0) != 0) {
                return "a path step failed";
            }
        }
        if (!FloorCall(path, request, reply)) {
            return "the floor call failed";
        }
        if (::write(STDOUT_FILENO, trace.data(), trace.size()) !=
            static_cast<ssize_t>(trace.size())) {
            return "the trace write failed";
        }
        benchmark::DoNotOptimize(reply.data());
        return nullptr;
    };
    const std::optional<DrainedPipe> pipe =
        sink == Sink::Pipe ? std::make_optional<DrainedPipe>() : std::nullopt;
    for (int i = 0; i < kWarmUpCalls; ++i) {
        Call();
    }
    for (auto _ : state) {
        if (const char* pszFailed = Call()) {
            state.SkipWithError(pszFailed);
            break;
        }
    }
    ::close(nMountInfo);
}

[[maybe_unused]] const bool g_bRegistered = [] {
    DeviceDirectory();
    for (const auto& [sink, pszSink, pszTable] :
         {std::tuple{Sink::Null, "null",
                     "Library overhead, trace to /dev/null: export against its floor"},
          std::tuple{Sink::Pipe, "pipe",
                     "Library overhead, trace to a drained pipe: export against its floor"}}) {
        for (const Export& e : kExports) {
            const std::string name =
                std::string(e.bFolder ? "folder/" : "key/") + e.pszName + "/" + pszSink;
            benchmark::RegisterBenchmark((name + "/library").c_str(), Library, e, sink)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark((name + "/floor").c_str(), Floor, e, sink)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
            Compare({pszTable, name + "/library", name + "/floor", e.bFolder ? 1.10 : 1.05});
        }
    }
    return true;
}();

} // namespace
} // namespace kirvo::bench
