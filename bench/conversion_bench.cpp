// Converting a folder in place against `cp -a` of the same tree on the same ext4 volume
// with encryption: 256 files of 256 KiB and 1024 of 1 KiB in 16 folders. A conversion
// copies, flushes, checks, swaps and removes (overwriting the plaintext it leaves);
// `cp -a` only copies, and is followed by a flush of the filesystem so that both end
// with their bytes on disk. Iterations alternate cover and uncover.
#include "bench.h"
#include "conversion.h"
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
constexpr double kBytes = kLargeFiles * double(kLargeSize) + kSmallFiles * double(kSmallSize);
constexpr double kFiles = kLargeFiles + kSmallFiles;

struct Volume {
    test::Ext4Volume volume{1024};
    std::optional<test::KeyIdentifier> key;
    int nState = -1;
};

// One volume and tree for the whole run, made on first use.
Volume* Shared() {
    static std::unique_ptr<Volume> pVolume = [] {
        auto p = std::make_unique<Volume>();
        if (!p->volume.IsMounted()) {
            return p;
        }
        const std::string sTop = p->volume.Dir() + "/data";
        const std::string sState = p->volume.Dir() + "/../state";
        std::filesystem::create_directories(sState);
        p->nState = open(sState.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string bytes(kLargeSize, 'x');
        for (int i = 0; i < kLargeFiles; ++i) {
            for (std::size_t j = 0; j < bytes.size(); j += 4096) {
                bytes[j] = static_cast<char>(i + j / 4096);
            }
            const std::string sDir = sTop + "/large-" + std::to_string(i % 16);
            std::filesystem::create_directories(sDir);
            std::ofstream(sDir + "/file-" + std::to_string(i), std::ios::binary) << bytes;
        }
        for (int i = 0; i < kSmallFiles; ++i) {
            const std::string sDir = sTop + "/small-" + std::to_string(i % 16);
            std::filesystem::create_directories(sDir);
            std::ofstream(sDir + "/file-" + std::to_string(i), std::ios::binary)
                << std::string(kSmallSize, static_cast<char>('a' + i % 26));
        }
        p->key = p->volume.AddKey(7);
        return p;
    }();
    return pVolume->volume.IsMounted() && pVolume->key && pVolume->nState >= 0 ? pVolume.get()
                                                                               : nullptr;
}

void SetRates(benchmark::State& state) {
    state.counters["MB_per_s"] =
        benchmark::Counter(kBytes / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["files_per_s"] =
        benchmark::Counter(kFiles * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Convert(benchmark::State& state) {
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
        request.sFolder = "/data";
        request.operation = bCovered ? torbixd::Operation::Uncover : torbixd::Operation::Cover;
        if (!bCovered) {
            request.prepareSibling = [&](int nSibling) -> std::optional<torbixd::Refusal> {
                if (!test::SetPolicy(nSibling, *pVolume->key)) {
                    return torbixd::Refusal{ERROR_GEN_FAILURE, "setting the policy"};
                }
                return std::nullopt;
            };
        }
        torbixd::Progress progress;
        if (auto refusal = torbixd::Convert(request, pVolume->nState, progress, {}, {})) {
            state.SkipWithError(refusal->sWhy.c_str());
            return;
        }
        bCovered = !bCovered;
    }
    SetRates(state);
}

void BM_CpA(benchmark::State& state) {
    Volume* pVolume = Shared();
    if (pVolume == nullptr) {
        state.SkipWithError("needs root and a loop-mounted ext4 image with encryption");
        return;
    }
    const std::string sFrom = pVolume->volume.Dir() + "/data";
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
    SetRates(state);
}

BENCHMARK(BM_Convert)->Name("conversion/Convert")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpA)->Name("conversion/cp -a")->UseRealTime()->Unit(benchmark::kMillisecond);

const bool g_bCompared = [] {
    Compare({"Converting a folder in place against cp -a of the same tree", "conversion/Convert",
             "conversion/cp -a", 3.0});
    return true;
}();

} // namespace
} // namespace kirvo::bench
