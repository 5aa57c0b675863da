// Converting a folder in place against `cp -a` of the same tree on the same ext4 volume
// with encryption, at four sizes of tree: in sixteenths of 256 files of 256 KiB and 1024
// of 1 KiB in 32 folders (65 MiB), 1, 4, 16 and 32 of them. A conversion
// copies, flushes, checks, swaps and removes (overwriting the plaintext it leaves);
// `cp -a` only copies, and is followed by a flush of the filesystem so that both end
// with their bytes on disk. Iterations alternate cover and uncover.
#include "bench.h"
#include "conversion/conversion.h"
#include "ext4_volume.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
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
        for (const int nSize : kSizes) {
            const std::string sTop = p->volume.Dir() + Tree(nSize);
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

void BM_CpA(benchmark::State& state, int nSize) {
    Volume* pVolume = Shared();
    if (pVolume == nullptr) {
        state.SkipWithError("needs root and a loop-mounted ext4 image with encryption");
        return;
    }
    const std::string sFrom = pVolume->volume.Dir() + Tree(nSize);
    const std::string sTo = pVolume->volume.Dir() + "/copy";
    for (auto _ : state) {
        if (std::system(("cp -a '" + sFrom + "' '" + sTo + "'").c_str()) != 0) {
            state.SkipWithError("cp -a failed");
            return;
        }
        syncfs(pVolume->volume.Root());
        state.PauseTiming();
        std::filesystem::remove_all(sTo);
        syncfs(pVolume->volume.Root());
        state.ResumeTiming();
    }
    SetRates(state, nSize);
}

const bool g_bRegistered = [] {
    for (const int nSize : kSizes) {
        const std::string suffix = "/" + std::to_string(nSize);
        benchmark::RegisterBenchmark(("conversion/Convert" + suffix).c_str(), BM_Convert, nSize)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("conversion/cp -a" + suffix).c_str(), BM_CpA, nSize)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        Compare({"Converting a folder in place against cp -a of the same tree, by sixteenths "
                 "of 65 MiB",
                 "conversion/Convert" + suffix, "conversion/cp -a" + suffix, 3.0, Measure::Time,
                 "conversion", Bytes(nSize) / double(1 << 20)});
    }
    return true;
}();

} // namespace
} // namespace kirvo::bench
