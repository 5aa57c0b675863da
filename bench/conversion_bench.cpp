// Converting a folder in place against the route a user takes by hand on the same ext4
// volume with encryption: `mkdir X.new`, a version 2 policy on it (when covering),
// `cp -a X/. X.new/`, `rm -rf X`, `mv X.new X` and a flush of the filesystem. Two shapes
// of tree at two sizes each: many small files (1-16 KiB, 200 to a folder; 5,000 and
// 20,000 of them, 44 and 175 MB) and few large ones (one and four of 128 MiB), each side
// on a tree of its own. A conversion copies, flushes, checks, swaps and removes
// (overwriting the plaintext it leaves); the route leaves the old bytes on the disk.
// Covers and uncovers are timed apart, and the page cache is dropped before each, as a
// user's tree is mostly not in it.
//
// Apart from the ratios, the conversion's memory: the growth of this process's peak
// resident set while the engine converts a tree of 10,000, 100,000 and 1,000,000 empty
// files (1,000 to a folder, on a tmpfs of its own, so that a million is cheap to make and
// no disk is timed), and what it keeps once the conversion has ended.
#include "bench.h"
#include "conversion/conversion.h"
#include "conversion/tree_copy.h"
#include "fscrypt/conversion_target.h"
#include "ext4_volume.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace kirvo::bench {
namespace {

constexpr int kFilesPerFolder = 200;
constexpr std::size_t kLargeSize = std::size_t(128) << 20;

struct Shape {
    const char* pszName;
    int nFiles;
    bool bLarge;
};
constexpr Shape kShapes[] = {
    {"small/5000", 5000, false},
    {"small/20000", 20000, false},
    {"large/1", 1, true},
    {"large/4", 4, true},
};

// 1 to 16 KiB, the same sizes on every run.
std::size_t SmallSize(int i) {
    return std::size_t(1024) * (1 + (i * 7) % 16);
}
double Bytes(const Shape& shape) {
    double nBytes = 0;
    for (int i = 0; i < shape.nFiles; ++i) {
        nBytes += shape.bLarge ? double(kLargeSize) : double(SmallSize(i));
    }
    return nBytes;
}
std::string Tree(const Shape& shape, const char* pszSide) {
    std::string sName = std::string("/") + pszSide + "-" + shape.pszName;
    std::replace(sName.begin() + 1, sName.end(), '/', '-');
    return sName;
}

// Flushed, then out of the page cache, so that the next run reads from the disk.
void DropCaches(int nRoot) {
    syncfs(nRoot);
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

struct Volume {
    test::Ext4Volume volume{3072};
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
        for (const char* pszSide : {"data", "route"})
            for (const Shape& shape : kShapes) {
                const std::string sTop = p->volume.Dir() + Tree(shape, pszSide);
                for (int i = 0; i < shape.nFiles; ++i) {
                    const std::string sDir =
                        sTop + "/folder-" + std::to_string(i / kFilesPerFolder);
                    std::filesystem::create_directories(sDir);
                    const std::size_t nSize = shape.bLarge ? kLargeSize : SmallSize(i);
                    for (std::size_t j = 0; j < nSize; j += 4096) {
                        bytes[j] = static_cast<char>(i + j / 4096);
                    }
                    std::ofstream(sDir + "/file-" + std::to_string(i), std::ios::binary)
                        .write(bytes.data(), static_cast<std::streamsize>(nSize));
                }
            }
        p->key = p->volume.AddKey(7);
        return p;
    }();
    return pVolume->volume.IsMounted() && pVolume->key && pVolume->nState >= 0 ? pVolume.get()
                                                                               : nullptr;
}

// Whether a tree is covered now, kept from one repetition to the next.
bool& Covered(const std::string& sTree) {
    static std::map<std::string, bool> covered;
    return covered[sTree];
}

void SetRates(benchmark::State& state, const Shape& shape) {
    state.counters["MB_per_s"] = benchmark::Counter(Bytes(shape) / 1e6 * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["files_per_s"] = benchmark::Counter(
        double(shape.nFiles) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Covers the tree, or uncovers it; the error, empty when done.
std::string ConvertOnce(Volume& volume, const Shape& shape, bool bCover) {
    torbixd::ConversionRequest request;
    request.nVolumeRoot = volume.volume.Root();
    request.sVolume = "Volume{bench}";
    request.sFolder = Tree(shape, "data");
    request.operation = bCover ? torbixd::Operation::Cover : torbixd::Operation::Uncover;
    torbixd::FscryptTarget cover(*volume.key, {});
    torbixd::FscryptTarget uncover(torbixd::Operation::Uncover);
    torbixd::Progress progress;
    if (auto converted =
            torbixd::Convert(request, bCover ? cover : uncover, volume.nState, progress, {}, {});
        !converted) {
        return converted.error().sWhy;
    }
    return {};
}

std::string RouteOnce(Volume& volume, const Shape& shape, bool bCover) {
    const std::string sTree = volume.volume.Dir() + Tree(shape, "route");
    const std::string sNew = sTree + ".new";
    const int nNew = ::mkdir(sNew.c_str(), 0755) == 0
                         ? ::open(sNew.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    const bool bMade = nNew >= 0 && (!bCover || test::SetPolicy(nNew, *volume.key));
    if (nNew >= 0) {
        ::close(nNew);
    }
    if (!bMade || std::system(("cp -a '" + sTree + "/.' '" + sNew + "/' && rm -rf '" + sTree +
                               "' && mv '" + sNew + "' '" + sTree + "'")
                                  .c_str()) != 0) {
        return "the route failed";
    }
    syncfs(volume.volume.Root());
    return {};
}

using Once = std::string (*)(Volume&, const Shape&, bool);

// Each iteration times one cover (or uncover) with the cache dropped; a tree in the other
// state is first brought back, untimed.
void BM_Side(benchmark::State& state, const Shape& shape, bool bCover, const char* pszSide,
             Once once) {
    Volume* pVolume = Shared();
    if (pVolume == nullptr) {
        state.SkipWithError("needs root and a loop-mounted ext4 image with encryption");
        return;
    }
    bool& bCovered = Covered(Tree(shape, pszSide));
    for (auto _ : state) {
        state.PauseTiming();
        if (bCovered == bCover) {
            if (const std::string sError = once(*pVolume, shape, !bCover); !sError.empty()) {
                state.SkipWithError(sError.c_str());
                return;
            }
            bCovered = !bCover;
        }
        DropCaches(pVolume->volume.Root());
        state.ResumeTiming();
        if (const std::string sError = once(*pVolume, shape, bCover); !sError.empty()) {
            state.SkipWithError(sError.c_str());
            return;
        }
        bCovered = bCover;
    }
    SetRates(state, shape);
}

// The engine's part alone: the copy is given the folder's owner, mode and times.
class PlainTarget final : public torbixd::ConversionTarget {
public:
    const char* Engine() const override { return "bench"; }
    torbixd::Result<void> OpenCopy(int nOld, int nNew) override {
        return torbixd::OpenCopy(nOld, nNew, {});
    }
};

constexpr int kMemoryFilesPerFolder = 1000;

// A tmpfs of its own, with room and inodes for a tree of nFiles and its copy.
struct MemoryTree {
    std::string sMount;
    int nRoot = -1;
    int nState = -1;
    bool bMounted = false;

    explicit MemoryTree(int nFiles) {
        char szDir[] = "/tmp/kirvo-memory-XXXXXX";
        if (mkdtemp(szDir) == nullptr) {
            return;
        }
        sMount = szDir;
        const std::string sOptions =
            "size=16g,mode=755,nr_inodes=" + std::to_string(2 * nFiles + 10000);
        if (::mount("tmpfs", szDir, "tmpfs", 0, sOptions.c_str()) != 0) {
            return;
        }
        bMounted = true;
        std::filesystem::create_directories(sMount + "/state");
        for (int i = 0; i < nFiles; ++i) {
            const std::string sDir =
                sMount + "/tree/folder-" + std::to_string(i / kMemoryFilesPerFolder);
            if (i % kMemoryFilesPerFolder == 0) {
                std::filesystem::create_directories(sDir);
            }
            const int nFile = ::open((sDir + "/file-" + std::to_string(i)).c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (nFile < 0) {
                return;
            }
            ::close(nFile);
        }
        nRoot = ::open(sMount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        nState = ::open((sMount + "/state").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~MemoryTree() {
        for (const int nFd : {nRoot, nState}) {
            if (nFd >= 0) {
                ::close(nFd);
            }
        }
        if (bMounted) {
            ::umount2(sMount.c_str(), MNT_DETACH);
        }
        if (!sMount.empty()) {
            ::rmdir(sMount.c_str());
        }
    }
    bool Ready() const { return nRoot >= 0 && nState >= 0; }
};

// A figure of this process's /proc/self/status, in bytes.
double StatusBytes(const char* pszField) {
    std::ifstream status("/proc/self/status");
    std::string sLine;
    while (std::getline(status, sLine)) {
        if (sLine.rfind(pszField, 0) == 0) {
            std::istringstream fields(sLine.substr(std::strlen(pszField)));
            double nKiB = 0;
            fields >> nKiB;
            return nKiB * 1024;
        }
    }
    return 0;
}

// This process's resident set now, in bytes.
double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    double nPages = 0;
    double nResident = 0;
    statm >> nPages >> nResident;
    return nResident * double(sysconf(_SC_PAGESIZE));
}

// The greatest resident set while it lives: looked at every millisecond, and the kernel's
// own peak (VmHWM, reset as it begins), which it keeps up to date only now and then.
class PeakResident {
public:
    PeakResident() : m_thread([this] { Sample(); }) {
        std::ofstream("/proc/self/clear_refs") << "5\n";
    }
    ~PeakResident() { Stop(); }
    double Stop() {
        if (m_thread.joinable()) {
            m_bStop = true;
            m_thread.join();
        }
        return std::max(m_nPeak.load(), StatusBytes("VmHWM:"));
    }

private:
    void Sample() {
        while (!m_bStop) {
            m_nPeak = std::max(m_nPeak.load(), ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> m_bStop{false};
    std::atomic<double> m_nPeak{0};
    std::thread m_thread;
};

// Each iteration converts the tree once; peak_growth_MB is how far the resident set rose
// above where it was before, after_to_before what the process holds once the conversion
// has ended against what it held before.
void BM_Memory(benchmark::State& state, int nFiles) {
    static std::map<int, std::unique_ptr<MemoryTree>> trees;
    auto& pTree = trees[nFiles];
    if (!pTree) {
        pTree = std::make_unique<MemoryTree>(nFiles);
    }
    if (!pTree->Ready()) {
        state.SkipWithError("needs root for a private mount namespace and a tmpfs");
        return;
    }
    const auto convert = [&pTree]() -> std::string {
        torbixd::ConversionRequest request;
        request.nVolumeRoot = pTree->nRoot;
        request.sVolume = "Volume{bench}";
        request.sFolder = "/tree";
        PlainTarget target;
        torbixd::Progress progress;
        auto converted = torbixd::Convert(request, target, pTree->nState, progress, {}, {});
        return converted ? std::string() : converted.error().sWhy;
    };
    // Once before anything is measured: the first conversion of a process brings in its
    // code and its workers' arenas, which stay whatever the tree's size.
    static bool bWarm = false;
    if (!bWarm) {
        if (const std::string sError = convert(); !sError.empty()) {
            state.SkipWithError(sError.c_str());
            return;
        }
        bWarm = true;
    }
    double nPeak = 0;
    double nAfter = 0;
    double nBefore = 0;
    for (auto _ : state) {
        nBefore = ResidentBytes();
        PeakResident peak;
        if (const std::string sError = convert(); !sError.empty()) {
            state.SkipWithError(sError.c_str());
            return;
        }
        nPeak = std::max(nPeak, peak.Stop() - nBefore);
        nAfter = std::max(nAfter, ResidentBytes());
    }
    state.counters["peak_growth_MB"] = nPeak / 1e6;
    state.counters["after_to_before"] = nAfter / nBefore;
    state.counters["before_MB"] = nBefore / 1e6;
    state.counters["entries_per_s"] = benchmark::Counter(
        double(nFiles + nFiles / kMemoryFilesPerFolder + 1) * double(state.iterations()),
        benchmark::Counter::kIsRate);
}

const bool g_bRegistered = [] {
    for (const Shape& shape : kShapes) {
        for (const bool bCover : {true, false}) {
            const std::string suffix =
                std::string(bCover ? "/cover/" : "/uncover/") + shape.pszName;
            benchmark::RegisterBenchmark(("conversion/Convert" + suffix).c_str(), BM_Side, shape,
                                         bCover, "data", &ConvertOnce)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("conversion/cp-a route" + suffix).c_str(), BM_Side, shape,
                                         bCover, "route", &RouteOnce)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            // Small files are where workers side by side and fewer calls tell; large ones
            // are bound by the disk, which both sides share.
            Compare({"Converting a folder in place against the cp-a route, caches dropped, by "
                     "the tree's MiB",
                     "conversion/Convert" + suffix, "conversion/cp-a route" + suffix,
                     shape.bLarge ? 0.8 : 0.6, Measure::Time,
                     std::string("conversion_") + (shape.bLarge ? "large" : "small") +
                         (bCover ? "_cover" : "_uncover"),
                     Bytes(shape) / double(1 << 20)});
        }
    }
    Figures memory{"The conversion's memory: growth of the resident set above where it began, "
                   "at its peak (MB) and after (a ratio), by entries converted",
                   {},
                   {{"peak_growth_MB", 32}, {"after_to_before", 1.1}}};
    for (const int nFiles : {10000, 100000, 1000000}) {
        const std::string sName = "conversion/memory/" + std::to_string(nFiles);
        benchmark::RegisterBenchmark(sName.c_str(), BM_Memory, nFiles)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        memory.benchmarks.push_back(sName + "/iterations:1");
    }
    Tabulate(std::move(memory));
    return true;
}();

} // namespace
} // namespace kirvo::bench
