// Converting a folder in place against the route a user takes by hand on the same ext4
// volume with encryption: `mkdir X.new`, a version 2 policy on it (when covering),
// `cp -a X/. X.new/`, `rm -rf X`, `mv X.new X` and a flush of the filesystem. At four
// sizes of tree: in sixteenths of 256 files of 256 KiB and 1024 of 1 KiB in 32 folders
// (65 MiB), 1, 4, 16 and 32 of them, each side on a tree of its own. A conversion copies,
// flushes, checks, swaps and removes (overwriting the plaintext it leaves); the route
// leaves the old bytes on the disk. Iterations alternate cover and uncover on both
// sides, and the page cache is dropped before each, as a user's tree is mostly not in it.
#include "bench.h"
#include "conversion/conversion.h"
#include "ext4_volume.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace kirvo::bench {
namespace {

constexpr int kLargeFiles = 256;
constexpr std::size_t kLargeSize = 256 << 10;
constexpr int kSmallFiles = 1024;
constexpr std::size_t kSmallSize = 1 << 10;
constexpr int kSizes[] = {1, 4, 16, 32}; // in sixteenths of the tree above

int LargeFiles(int nSixteenths) {
    return kLargeFiles * nSixteenths / 16;
}
int SmallFiles(int nSixteenths) {
    return kSmallFiles * nSixteenths / 16;
}
double Bytes(int nSixteenths) {
    return LargeFiles(nSixteenths) * double(kLargeSize) +
           SmallFiles(nSixteenths) * double(kSmallSize);
}
std::string Tree(int nSixteenths) {
    return "/data-" + std::to_string(nSixteenths);
}
std::string RouteTree(int nSixteenths) {
    return "/route-" + std::to_string(nSixteenths);
}

// Flushed, then out of the page cache, so that the next run reads from the disk.
void DropCaches(int nRoot) {
    syncfs(nRoot);
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

struct Volume {
    test::Ext4Volume volume{1024};
    std::optional<test::KeyIdentifier> key;
    int nState = -1;
};

// One volume and its trees for the whole run, made on first use.
Volume* Shared() {
    static std::unique_ptr<Volume> pVolume = [] {
        auto p = std::make_unique<Volume>();
        if (!p->volume.IsMounted()) {
            return p;
        }
        const std::string sState = p->volume.Dir() + "/../state";
        std::filesystem::create_directories(sState);
        p->nState = open(sState.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string bytes(kLargeSize, 'x');
        for (const auto& sTree : {std::string("data"), std::string("route")})
            for (const int nSize : kSizes) {
                const std::string sTop =
                    p->volume.Dir() + "/" + sTree + "-" + std::to_string(nSize);
                for (int i = 0; i < LargeFiles(nSize); ++i) {
                    for (std::size_t j = 0; j < bytes.size(); j += 4096) {
                        bytes[j] = static_cast<char>(i + j / 4096);
                    }
                    const std::string sDir = sTop + "/large-" + std::to_string(i % 16);
                    std::filesystem::create_directories(sDir);
                    std::ofstream(sDir + "/file-" + std::to_string(i), std::ios::binary) << bytes;
                }
                for (int i = 0; i < SmallFiles(nSize); ++i) {
                    const std::string sDir = sTop + "/small-" + std::to_string(i % 16);
                    std::filesystem::create_directories(sDir);
                    std::ofstream(sDir + "/file-" + std::to_string(i), std::ios::binary)
                        << std::string(kSmallSize, static_cast<char>('a' + i % 26));
                }
            }
        p->key = p->volume.AddKey(7);
        return p;
    }();
    return pVolume->volume.IsMounted() && pVolume->key && pVolume->nState >= 0 ? pVolume.get()
                                                                               : nullptr;
}

void SetRates(benchmark::State& state, int nSize) {
    state.counters["MB_per_s"] = benchmark::Counter(Bytes(nSize) / 1e6 * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["files_per_s"] = benchmark::Counter(
        double(LargeFiles(nSize) + SmallFiles(nSize)) * double(state.iterations()),
        benchmark::Counter::kIsRate);
}

void BM_Convert(benchmark::State& state, int nSize) {
    Volume* pVolume = Shared();
    if (pVolume == nullptr) {
        state.SkipWithError("needs root and a loop-mounted ext4 image with encryption");
        return;
    }
    bool bCovered = false;
    for (auto _ : state) {
        state.PauseTiming();
        DropCaches(pVolume->volume.Root());
        state.ResumeTiming();
        torbixd::ConversionRequest request;
        request.nVolumeRoot = pVolume->volume.Root();
        request.sVolume = "Volume{bench}";
        request.sFolder = Tree(nSize);
        request.operation = bCovered ? torbixd::Operation::Uncover : torbixd::Operation::Cover;
        if (!bCovered) {
            request.prepareSibling = [&](int nSibling) -> torbixd::Result<void> {
                if (!test::SetPolicy(nSibling, *pVolume->key)) {
                    return torbixd::Refusal{kirvo::status::ERROR_GEN_FAILURE, "setting the policy"};
                }
                return {};
            };
        }
        torbixd::Progress progress;
        if (auto converted = torbixd::Convert(request, pVolume->nState, progress, {}, {});
            !converted) {
            state.SkipWithError(converted.error().sWhy.c_str());
            return;
        }
        bCovered = !bCovered;
    }
    SetRates(state, nSize);
}

void BM_Route(benchmark::State& state, int nSize) {
    Volume* pVolume = Shared();
    if (pVolume == nullptr) {
        state.SkipWithError("needs root and a loop-mounted ext4 image with encryption");
        return;
    }
    const std::string sTree = pVolume->volume.Dir() + RouteTree(nSize);
    const std::string sNew = sTree + ".new";
    bool bCovered = false;
    for (auto _ : state) {
        state.PauseTiming();
        DropCaches(pVolume->volume.Root());
        state.ResumeTiming();
        const int nNew = ::mkdir(sNew.c_str(), 0755) == 0
                             ? ::open(sNew.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        const bool bMade = nNew >= 0 && (bCovered || test::SetPolicy(nNew, *pVolume->key));
        if (nNew >= 0) {
            ::close(nNew);
        }
        if (!bMade || std::system(("cp -a '" + sTree + "/.' '" + sNew + "/' && rm -rf '" + sTree +
                                   "' && mv '" + sNew + "' '" + sTree + "'")
                                      .c_str()) != 0) {
            state.SkipWithError("the route failed");
            return;
        }
        syncfs(pVolume->volume.Root());
        bCovered = !bCovered;
    }
    SetRates(state, nSize);
}

const bool g_bRegistered = [] {
    for (const int nSize : kSizes) {
        const std::string suffix = "/" + std::to_string(nSize);
        benchmark::RegisterBenchmark(("conversion/Convert" + suffix).c_str(), BM_Convert, nSize)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("conversion/cp-a route" + suffix).c_str(), BM_Route, nSize)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        Compare({"Converting a folder in place against the cp-a route, caches dropped, by "
                 "sixteenths of 65 MiB",
                 "conversion/Convert" + suffix, "conversion/cp-a route" + suffix, 0.8,
                 Measure::Time, "conversion", Bytes(nSize) / double(1 << 20)});
    }
    return true;
}();

} // namespace
} // namespace kirvo::bench
