// Volume resolution as the mount table grows to 10,000 mounts (bind mounts in the private
// namespace), each call the first after a mount change: the path steps of a resolution
// (all that comes before the volume is opened) against libmount parsing the same table
// and finding the mount that holds the same path. Only the call itself is timed.
#include "bench.h"
#include "mount_sandbox.h"
#include "platform.h"

#include <benchmark/benchmark.h>
#include <libmount/libmount.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/mount.h>

namespace kirvo::bench {
namespace {

constexpr int kMountCounts[] = {100, 1000, 3000, 10000};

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
    int nBinds = 0;
    bool bChangeMounted = false;

    // A mount made or removed, so that the next read of the table is a fresh one.
    bool Change() {
        const std::string target = scratch.Dir() + "/change";
        bChangeMounted = !bChangeMounted;
        return bChangeMounted ? ::mount((scratch.Dir() + "/bound").c_str(), target.c_str(), nullptr,
                                        MS_BIND, nullptr) == 0
                              : ::umount2(target.c_str(), MNT_DETACH) == 0;
    }

    // Binds mounts, or removes binds made before, until the table holds nMounts (the
    // benchmarks run in random order); false when that cannot be.
    bool SizeTo(int nMounts) {
        const std::string root = scratch.Dir();
        if (bChangeMounted && !Change()) {
            return false;
        }
        int nHave = MountCount();
        for (; nHave < nMounts; ++nHave, ++nBinds) {
            const std::string target = root + "/m/" + std::to_string(nBinds);
            std::filesystem::create_directories(target);
            if (::mount((root + "/bound").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) !=
                0) {
                return false;
            }
        }
        for (; nHave > nMounts && nBinds > 0; --nHave) {
            --nBinds;
            const std::string target = root + "/m/" + std::to_string(nBinds);
            if (::umount2(target.c_str(), MNT_DETACH) != 0) {
                return false;
            }
        }
        // The smallest size is what the machine has, give or take the scratch volume.
        return nBinds == 0 || MountCount() == nMounts;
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
        std::filesystem::create_directories(root + "/change");
        p->path = root + "/Data/Reports";
        p->widePath = std::u16string(p->path.begin(), p->path.end());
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
    if (!pTable->SizeTo(static_cast<int>(state.range(0)))) {
        state.SkipWithError("the mount table cannot be brought to this size here");
        return nullptr;
    }
    state.counters["mounts"] = MountCount();
    return pTable;
}

using Clock = std::chrono::steady_clock;

// Times fnCall, the first call after a mount change, in each iteration.
template <class Call> void AfterEachChange(benchmark::State& state, Table& table, Call fnCall) {
    for (auto _ : state) {
        if (!table.Change()) {
            state.SkipWithError("cannot change the mount table");
            break;
        }
        const auto start = Clock::now();
        const bool bOk = fnCall();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!bOk) {
            state.SkipWithError("the lookup failed");
            break;
        }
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
    AfterEachChange(state, *pTable, [&] {
        return GetFullPathNameW(pTable->widePath.c_str(), 260, szFull, nullptr) != 0 &&
               GetLongPathNameW(szFull, szLong, 260) != 0 &&
               GetVolumePathNameW(szLong, szVolumePath, 260) &&
               GetVolumeNameForVolumeMountPointW(szVolumePath, szVolumeName, 260);
    });
}

struct TableDeleter {
    void operator()(libmnt_table* p) const { mnt_unref_table(p); }
};

// The same lookup straight through libmount: parse the table, find the mount holding
// the path.
void LibmountParse(benchmark::State& state) {
    Table* pTable = Prepare(state);
    if (pTable == nullptr) {
        return;
    }
    AfterEachChange(state, *pTable, [&] {
        const std::unique_ptr<libmnt_table, TableDeleter> pMounts(
            mnt_new_table_from_file("/proc/self/mountinfo"));
        libmnt_fs* pFs = pMounts ? mnt_table_find_mountpoint(pMounts.get(), pTable->path.c_str(),
                                                             MNT_ITER_BACKWARD)
                                 : nullptr;
        benchmark::DoNotOptimize(pFs);
        return pFs != nullptr;
    });
}

[[maybe_unused]] const bool g_bRegistered = [] {
    DeviceDirectory();
    const std::pair<const char*, void (*)(benchmark::State&)> kinds[] = {
        {"volume/path_steps_after_change", PathSteps},
        {"volume/libmount_parse_after_change", LibmountParse}};
    for (const int nMounts : kMountCounts) {
        for (const auto& [pszName, function] : kinds) {
            benchmark::RegisterBenchmark(pszName, function)
                ->Arg(nMounts)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime();
        }
        const std::string n = "/" + std::to_string(nMounts);
        Compare({"Volume resolution, first call after a mount change: path steps against "
                 "libmount's parse of the same table",
                 "volume/path_steps_after_change" + n, "volume/libmount_parse_after_change" + n,
                 1.0, Measure::Time, "volume", static_cast<double>(nMounts)});
    }
    return true;
}();

} // namespace
} // namespace kirvo::bench
