// Library overhead: each export against a device that answers at once, and beside it a
// bare client sending the bytes the export sent over the same socket and reading the same
// reply. Folder exports resolve their volume on a scratch tmpfs, so they need root.
#include "bench.h"
#include "kirvo.h"
#include "mount_sandbox.h"
#include "platform.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace kirvo::bench {
namespace {

const Bytes kKeyReply = {0x01, 0x00, 0x13, 0x00};
const Bytes kFolderReply = {0x01, 0x00, 0x26, 0x00};
const std::uint8_t kTags[] = {0x01, 0x00, 0x20, 0x07};

// The scratch volume of the folder exports and its device name, made once.
struct Volume {
    test::ScratchVolume scratch;
    std::u16string folder; // <root>/Data
    std::string device;    // Volume{GUID}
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

void Library(benchmark::State& state, const Export& e) {
    const auto device = DeviceOf(e, state);
    if (!device) {
        return;
    }
    InstantDevice instant(*device, e.bFolder ? kFolderReply : kKeyReply);
    for (auto _ : state) {
        if (e.call() != e.nSuccess) {
            state.SkipWithError("the export failed");
            break;
        }
    }
    // AccessTest keeps its volume open by design; the next key command would close it.
    DelKey();
}

void Bare(benchmark::State& state, const Export& e) {
    const auto device = DeviceOf(e, state);
    if (!device) {
        return;
    }
    InstantDevice instant(*device, e.bFolder ? kFolderReply : kKeyReply);
    e.call(); // once, for the bytes it sends
    DelKey();
    const Bytes request =
        RequestFrame(instant.LastCode(), instant.LastInput(), instant.LastCapacity());
    const std::string path = DeviceDirectory() + "/" + *device;
    Bytes reply;
    for (auto _ : state) {
        if (!BareCall(path, request, reply)) {
            state.SkipWithError("the bare call failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}

[[maybe_unused]] const bool g_bRegistered = [] {
    DeviceDirectory();
    for (const Export& e : kExports) {
        const std::string name = std::string(e.bFolder ? "folder/" : "key/") + e.pszName;
        benchmark::RegisterBenchmark((name + "/library").c_str(), Library, e)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/bare").c_str(), Bare, e)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        Compare("Library overhead: export against bare round trip", name + "/library",
                name + "/bare", e.bFolder ? 1.10 : 1.05);
    }
    return true;
}();

} // namespace
} // namespace kirvo::bench
