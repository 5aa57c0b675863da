// Volume resolution as the mount table grows to 20, 1,000 and 10,000 mounts (bind
// mounts in the private namespace): OpenVolumeForPath whole, its path steps alone (all
// before the volume is opened), and one bare libmount lookup of the same path.
#include "bench.h"
#include "device.h"
#include "mount_sandbox.h"
#include "platform.h"
#include "volume.h"

#include <benchmark/benchmark.h>
#include <libmount/libmount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/mount.h>

namespace kirvo::bench {
namespace {

constexpr int kMountCounts[] = {20, 1000, 10000};

int MountCount() {
    std::ifstream table("/proc/self/mountinfo");
    int nLines = 0;
    for (std::string line; std::getline(table, line);) {
        ++nLines;
    }
    return nLines;
}

// The scratch volume holding the path, and the bind mounts that fill the table.
struct Table {
    test::ScratchVolume scratch;
    std::string path; // <root>/Data/Reports, as UTF-8
    std::u16string widePath;
    std::string device;
    int nBinds = 0;

    // Binds more mounts until the table holds nMounts; false when that cannot be.
    bool GrowTo(int nMounts) {
        const std::string root = scratch.Dir();
        for (int nHave = MountCount(); nHave < nMounts; ++nHave, ++nBinds) {
            const std::string target = root + "/m/" + std::to_string(nBinds);
            std::filesystem::create_directories(target);
            if (::mount((root + "/bound").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) !=
                0) {
                return false;
            }
        }
        // The smallest size is what the machine has, give or take the scratch volume.
        return MountCount() <= std::max(nMounts, nBinds == 0 ? MountCount() : nMounts);
    }
};

Table* TheTable() {
    static Table* const pTable = []() -> Table* {
        if (!test::IsMountSandboxReady()) {
            return nullptr;
        }
        auto* p = new Table;
        if (!p->scratch.IsMounted()) {
            return nullptr;
        }
        const std::string root = p->scratch.Dir();
        std::filesystem::create_directories(root + "/Data/Reports");
        std::filesystem::create_directories(root + "/bound");
        p->path = root + "/Data/Reports";
        p->widePath = std::u16string(p->path.begin(), p->path.end());
        const std::u16string mountPoint = std::u16string(root.begin(), root.end()) + u"/";
        WCHAR szName[260];
        if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), szName, 260)) {
            return nullptr;
        }
        for (const WCHAR* c = szName + 4; *c != 0; ++c) {
            p->device += static_cast<char>(*c);
        }
        p->device.pop_back();
        return p;
    }();
    return pTable;
}

Table* Prepare(benchmark::State& state) {
    Table* pTable = TheTable();
    if (pTable == nullptr) {
        state.SkipWithError("needs root for a private mount namespace and tmpfs");
        return nullptr;
    }
    if (!pTable->GrowTo(static_cast<int>(state.range(0)))) {
        state.SkipWithError("the mount table cannot be grown to this size here");
        return nullptr;
    }
    state.counters["mounts"] = MountCount();
    return pTable;
}

void OpenVolume(benchmark::State& state) {
    Table* pTable = Prepare(state);
    if (pTable == nullptr) {
        return;
    }
    InstantDevice device(pTable->device, {});
    for (auto _ : state) {
        if (!OpenVolumeForPath(pTable->widePath.c_str())) {
            state.SkipWithError("OpenVolumeForPath failed");
            break;
        }
        CloseDevice();
    }
}

// What OpenVolumeForPath asks of the platform before it opens the volume.
void PathSteps(benchmark::State& state) {
    Table* pTable = Prepare(state);
    if (pTable == nullptr) {
        return;
    }
    WCHAR szFull[260];
    WCHAR szLong[260];
    WCHAR szVolumePath[260];
    WCHAR szVolumeName[260];
    for (auto _ : state) {
        const bool bOk = GetFullPathNameW(pTable->widePath.c_str(), 260, szFull, nullptr) != 0 &&
                         GetLongPathNameW(szFull, szLong, 260) != 0 &&
                         GetVolumePathNameW(szLong, szVolumePath, 260) &&
                         GetVolumeNameForVolumeMountPointW(szVolumePath, szVolumeName, 260);
        if (!bOk) {
            state.SkipWithError("a path step failed");
            break;
        }
    }
}

struct TableDeleter {
    void operator()(libmnt_table* p) const { mnt_unref_table(p); }
};

// One lookup straight through libmount: read the table, find the mount holding the path.
void BareLibmount(benchmark::State& state) {
    Table* pTable = Prepare(state);
    if (pTable == nullptr) {
        return;
    }
    for (auto _ : state) {
        const std::unique_ptr<libmnt_table, TableDeleter> pMounts(
            mnt_new_table_from_file("/proc/self/mountinfo"));
        libmnt_fs* pFs = pMounts ? mnt_table_find_mountpoint(pMounts.get(), pTable->path.c_str(),
                                                             MNT_ITER_BACKWARD)
                                 : nullptr;
        if (pFs == nullptr) {
            state.SkipWithError("libmount found no mount");
            break;
        }
        benchmark::DoNotOptimize(pFs);
    }
}

[[maybe_unused]] const bool g_bRegistered = [] {
    DeviceDirectory();
    const std::pair<const char*, void (*)(benchmark::State&)> kinds[] = {
        {"volume/OpenVolumeForPath", OpenVolume},
        {"volume/path_steps", PathSteps},
        {"volume/bare_libmount", BareLibmount}};
    // Grouped by table size, which only grows.
    for (const int nMounts : kMountCounts) {
        for (const auto& [pszName, function] : kinds) {
            benchmark::RegisterBenchmark(pszName, function)
                ->Arg(nMounts)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
        const std::string n = "/" + std::to_string(nMounts);
        Compare("Volume resolution: path steps against one bare libmount lookup",
                "volume/path_steps" + n, "volume/bare_libmount" + n, 2.0);
    }
    const char* const kGrowth = "Volume resolution: growth of OpenVolumeForPath (linear or better)";
    Compare(kGrowth, "volume/OpenVolumeForPath/1000", "volume/OpenVolumeForPath/20", 1000.0 / 20);
    Compare(kGrowth, "volume/OpenVolumeForPath/10000", "volume/OpenVolumeForPath/1000",
            10000.0 / 1000);
    return true;
}();

} // namespace
} // namespace kirvo::bench
