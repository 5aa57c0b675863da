// torbixd's gocryptfs back end beside its fscrypt one, on the same machine in the same run:
// gocryptfs on xfs, a filesystem that cannot encrypt (where torbixd chooses gocryptfs),
// fscrypt on ext4 with the encrypt feature, each a sparse loop image of its own in this
// process's private mount namespace, driven through torbixd's driver model in this
// process. Measured, each against its baseline:
//   - sequential writes and reads of one 256 MiB file and of 2,000 small files (1-16 KiB,
//     200 to a folder) in a covered folder, against a plain folder of the filesystem
//     beneath it; a write ends with a flush of that filesystem, and the page cache is
//     dropped before each read;
//   - cover and uncover of a tree of the conversion benchmark's small files, 2,000 of them
//     (5,000 would take a minute and a half on gocryptfs alone), gocryptfs against
//     fscrypt, the page cache dropped before each;
//   - gocryptfs's -sharedstorage and -acl, which torbixd's views run with: writes, reads
//     and a second stat of each of 2,000 small files in a covered folder, against a folder
//     the benchmark mounts with gocryptfs itself on the same volume without them;
//   - add-key with 1, 3 and 6 volumes that each hold a folder covered with the key: after
//     the derivations, side by side on either back end, gocryptfs mounts a view on each
//     volume where fscrypt puts the key into each filesystem's keyring. The key is
//     deleted again, untimed, after each add.
// The large-file, tree and add-key rows take seconds each, and run 5 repetitions of one
// iteration whatever the command line asks.
#include "bench.h"
#include "driver_requests.h"
#include "loop_volume.h"
#include "driver/dispatch.h"
#include "fscrypt/fscrypt_backend.h"
#include "gocryptfs/gocryptfs_backend.h"
#include "gocryptfs/program.h"
#include "protocol/wire.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kirvo::bench {
namespace {

namespace fs = std::filesystem;

const char* const kBackends[] = {"gocryptfs", "fscrypt"};
constexpr int kMostVolumes = 6;
constexpr int kAddVolumes[] = {1, 3, kMostVolumes};
constexpr int kSlowRepetitions = 5;

constexpr std::size_t kLargeBytes = std::size_t(256) << 20;
constexpr int kSmallFiles = 2000;
constexpr int kFilesPerFolder = 200;

// 1 to 16 KiB, the same sizes on every run.
std::size_t SmallSize(int i) {
    return std::size_t(1024) * (1 + (i * 7) % 16);
}
double SmallBytes(int nFiles) {
    double nBytes = 0;
    for (int i = 0; i < nFiles; ++i) {
        nBytes += double(SmallSize(i));
    }
    return nBytes;
}

// Each back end's main volume with its driver, the key loaded, /covered covered and
// /plain beside it; and its add-key volumes, each with /locked covered and its key
// deleted, under drivers of the first 1, 3 and 6 of them. The volumes are declared
// first, so that they go last: the drivers take the views away as they forget the keys.
struct Bed {
    Bed();
    ~Bed();
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    std::vector<std::unique_ptr<LoopVolume>> volumes;
    torbixd::UniqueFd state;
    std::map<std::string, LoopVolume*> main;
    std::map<std::string, std::unique_ptr<torbixd::Driver>> drivers;
    std::map<std::string, std::vector<std::string>> addMounts; // by back end
    std::string sProblem;
};

std::string Problem() {
    if (std::string sProblem = GocryptfsVolumesProblem(); !sProblem.empty()) {
        return sProblem;
    }
    if (sodium_init() < 0) {
        return "libsodium cannot start";
    }
    return {};
}

LoopVolume* AddVolume(Bed& bed, const std::string& sBackend, const std::string& sName, int nMiB) {
    const std::string sRoot = DeviceDirectory() + "/gocryptfs-bench/";
    bed.volumes.push_back(std::make_unique<LoopVolume>(
        sBackend == "gocryptfs" ? "xfs" : "ext4", sRoot + sName + ".image", sRoot + sName, nMiB));
    if (bed.sProblem.empty() && !bed.volumes.back()->Problem().empty()) {
        bed.sProblem = bed.volumes.back()->Problem();
    }
    return bed.volumes.back().get();
}

std::string Device(const std::string& sName) {
    return "Volume{gbench-" + sName + "}";
}

// The main volumes' drivers, with the key and /covered.
void MakeMain(Bed& bed) {
    for (const std::string sBackend : kBackends) {
        LoopVolume* pVolume = AddVolume(bed, sBackend, sBackend, 2048);
        if (!bed.sProblem.empty()) {
            return;
        }
        auto backend =
            OpenBackend(sBackend, Device(sBackend), pVolume->Mount() + "/", bed.state.Get());
        if (!backend) {
            bed.sProblem = backend.error();
            return;
        }
        std::vector<torbixd::Volume> volumes;
        volumes.push_back({Device(sBackend), pVolume->Mount() + "/", std::move(*backend)});
        auto pDriver = std::make_unique<torbixd::Driver>(std::move(volumes));
        fs::create_directories(pVolume->Mount() + "/covered");
        fs::create_directories(pVolume->Mount() + "/plain");
        if (AskKey(*pDriver, kirvo::IOCTL_ADD_KEY, KeyRequest("a bench key")).nStatus != 0 ||
            Cover(*pDriver, "/covered", true).nStatus != 0) {
            bed.sProblem = sBackend + " cannot cover /covered";
            return;
        }
        // As torbixd mounts a view but for -sharedstorage and -acl.
        const std::string sCached = pVolume->Mount() + "/cached";
        fs::create_directories(sCached + "-cipher");
        fs::create_directories(sCached);
        const std::string sGocryptfs = "printf bench | gocryptfs -q -passfile /dev/stdin ";
        if (sBackend == "gocryptfs" &&
            !(Quiet(sGocryptfs + "-init -scryptn 10 " + sCached + "-cipher") &&
              Quiet(sGocryptfs + "-allow_other " + sCached + "-cipher " + sCached))) {
            bed.sProblem = "gocryptfs cannot mount " + sCached;
            return;
        }
        bed.main[sBackend] = pVolume;
        bed.drivers[sBackend] = std::move(pDriver);
    }
}

// The driver of the first nVolumes add-key volumes, or null with the bed's problem said.
std::unique_ptr<torbixd::Driver> OpenAddKeyDriver(Bed& bed, const std::string& sBackend,
                                                  int nVolumes) {
    std::vector<torbixd::Volume> volumes;
    for (int n = 0; n < nVolumes; ++n) {
        const std::string sDevice = Device(sBackend + "-add-" + std::to_string(n));
        const std::string& sMount = bed.addMounts[sBackend].at(static_cast<std::size_t>(n));
        auto backend = OpenBackend(sBackend, sDevice, sMount, bed.state.Get());
        if (!backend) {
            bed.sProblem = backend.error();
            return nullptr;
        }
        volumes.push_back({sDevice, sMount, std::move(*backend)});
    }
    return std::make_unique<torbixd::Driver>(std::move(volumes));
}

void MakeAddKey(Bed& bed) {
    const Bytes add = KeyRequest("an added key");
    const Bytes remove = KeyRequest("");
    for (const std::string sBackend : kBackends) {
        std::vector<LoopVolume*> added;
        for (int n = 0; n < kMostVolumes; ++n) {
            // xfs takes no less than 300 MiB.
            added.push_back(AddVolume(bed, sBackend, sBackend + "-add-" + std::to_string(n),
                                      sBackend == "gocryptfs" ? 320 : 32));
        }
        if (!bed.sProblem.empty()) {
            return;
        }
        for (LoopVolume* pVolume : added) {
            bed.addMounts[sBackend].push_back(pVolume->Mount() + "/");
        }
        // Made on the most volumes first, whose driver makes the covers; a gocryptfs store
        // opened before its first cover would not know the salt that cover writes.
        for (auto it = std::rbegin(kAddVolumes); it != std::rend(kAddVolumes); ++it) {
            auto pDriver = OpenAddKeyDriver(bed, sBackend, *it);
            if (pDriver == nullptr) {
                return;
            }
            if (*it == kMostVolumes) {
                bool bMade = AskKey(*pDriver, kirvo::IOCTL_ADD_KEY, add).nStatus == 0;
                for (std::size_t n = 0; n < added.size(); ++n) {
                    fs::create_directories(added[n]->Mount() + "/locked");
                    bMade = bMade && Cover(*pDriver, "/locked", true, n).nStatus == 0;
                }
                if (!bMade || AskKey(*pDriver, kirvo::IOCTL_DEL_KEY, remove).nStatus != 0) {
                    bed.sProblem = sBackend + " cannot cover /locked on the add-key volumes";
                    return;
                }
            }
            bed.drivers[sBackend + "-add-" + std::to_string(*it)] = std::move(pDriver);
        }
    }
}
Bed::Bed() : sProblem(Problem()) {
    if (!sProblem.empty()) {
        return;
    }
    const std::string sState = DeviceDirectory() + "/gocryptfs-bench/state";
    fs::create_directories(sState);
    state = torbixd::UniqueFd(::open(sState.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    MakeMain(*this);
    if (sProblem.empty()) {
        MakeAddKey(*this);
    }
}

Bed::~Bed() {
    drivers.clear();
    TakeAwayViews();
}

Bed& TheBed() {
    static Bed bed;
    return bed;
}

LoopVolume* Prepare(benchmark::State& state, const std::string& sBackend) {
    Bed& bed = TheBed();
    if (!bed.sProblem.empty()) {
        state.SkipWithError(
            ("needs gocryptfs, /dev/fuse, root and loop devices: " + bed.sProblem).c_str());
        return nullptr;
    }
    return bed.main.at(sBackend);
}

// "covered", "plain", or on gocryptfs "cached".
std::string Folder(const LoopVolume& volume, const std::string& sFolder) {
    return volume.Mount() + "/" + sFolder;
}

std::string SmallPath(const std::string& sTop, int i) {
    return sTop + "/folder-" + std::to_string(i / kFilesPerFolder) + "/file-" + std::to_string(i);
}

bool WriteTree(const std::string& sTop, int nFiles) {
    for (int i = 0; i < nFiles; ++i) {
        if (i % kFilesPerFolder == 0) {
            fs::create_directories(sTop + "/folder-" + std::to_string(i / kFilesPerFolder));
        }
        if (!WriteFile(SmallPath(sTop, i), SmallSize(i))) {
            return false;
        }
    }
    return true;
}

bool ReadTree(const std::string& sTop, int nFiles) {
    for (int i = 0; i < nFiles; ++i) {
        if (ReadFile(SmallPath(sTop, i)) != SmallSize(i)) {
            return false;
        }
    }
    return true;
}

void SetRate(benchmark::State& state, double nBytes) {
    state.counters["MB_per_s"] =
        benchmark::Counter(nBytes / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Written anew each iteration, the previous one removed first, untimed.
void Write(benchmark::State& state, const std::string& sBackend, const std::string& sFolder,
           bool bLarge) {
    LoopVolume* pVolume = Prepare(state, sBackend);
    if (pVolume == nullptr) {
        return;
    }
    const std::string sPath = Folder(*pVolume, sFolder) + (bLarge ? "/written" : "/written-tree");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(sPath);
        ::syncfs(pVolume->Root());
        state.ResumeTiming();
        if (!(bLarge ? WriteFile(sPath, kLargeBytes) : WriteTree(sPath, kSmallFiles))) {
            state.SkipWithError(("cannot write " + sPath).c_str());
            return;
        }
        ::syncfs(pVolume->Root());
    }
    SetRate(state, bLarge ? double(kLargeBytes) : SmallBytes(kSmallFiles));
}

// Written once, on first use.
bool Written(const std::string& sPath, bool bLarge) {
    static std::set<std::string> written;
    return !written.insert(sPath).second ||
           (bLarge ? WriteFile(sPath, kLargeBytes) : WriteTree(sPath, kSmallFiles));
}

// Each small file looked at twice, as a build or a backup looks at a tree again: the second
// look is timed. Where the kernel caches attributes it answers alone.
void StatTwice(benchmark::State& state, const std::string& sFolder) {
    LoopVolume* pVolume = Prepare(state, "gocryptfs");
    if (pVolume == nullptr) {
        return;
    }
    const std::string sPath = Folder(*pVolume, sFolder) + "/read-tree";
    if (!Written(sPath, false)) {
        state.SkipWithError(("cannot write " + sPath).c_str());
        return;
    }
    const auto LookAtAll = [&] {
        struct stat status {};
        for (int i = 0; i < kSmallFiles; ++i) {
            if (::stat(SmallPath(sPath, i).c_str(), &status) != 0) {
                return false;
            }
        }
        return true;
    };
    for (auto _ : state) {
        state.PauseTiming();
        const bool bLooked = LookAtAll();
        state.ResumeTiming();
        if (!bLooked || !LookAtAll()) {
            state.SkipWithError(("cannot look at " + sPath).c_str());
            return;
        }
    }
}

// Read with the page cache dropped.
void Read(benchmark::State& state, const std::string& sBackend, const std::string& sFolder,
          bool bLarge) {
    LoopVolume* pVolume = Prepare(state, sBackend);
    if (pVolume == nullptr) {
        return;
    }
    const std::string sPath = Folder(*pVolume, sFolder) + (bLarge ? "/read" : "/read-tree");
    if (!Written(sPath, bLarge)) {
        state.SkipWithError(("cannot write " + sPath).c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        DropCaches(pVolume->Root());
        state.ResumeTiming();
        if (!(bLarge ? ReadFile(sPath) == kLargeBytes : ReadTree(sPath, kSmallFiles))) {
            state.SkipWithError(("cannot read " + sPath).c_str());
            return;
        }
    }
    SetRate(state, bLarge ? double(kLargeBytes) : SmallBytes(kSmallFiles));
}

// Each iteration times one cover (or uncover) of /tree with the cache dropped; a tree in
// the other state is first brought back, untimed. Made on first use.
void Convert(benchmark::State& state, const std::string& sBackend, bool bCover) {
    LoopVolume* pVolume = Prepare(state, sBackend);
    if (pVolume == nullptr) {
        return;
    }
    torbixd::Driver& driver = *TheBed().drivers.at(sBackend);
    static std::map<std::string, bool> covered;
    if (!covered.count(sBackend) && !WriteTree(pVolume->Mount() + "/tree", kSmallFiles)) {
        state.SkipWithError("cannot write the tree");
        return;
    }
    bool& bCovered = covered[sBackend];
    for (auto _ : state) {
        state.PauseTiming();
        if (bCovered == bCover) {
            if (const auto reply = Cover(driver, "/tree", !bCover); reply.nStatus != 0) {
                state.SkipWithError(
                    ("cannot bring the tree back: status " + std::to_string(reply.nStatus))
                        .c_str());
                return;
            }
            bCovered = !bCover;
        }
        DropCaches(pVolume->Root());
        state.ResumeTiming();
        if (const auto reply = Cover(driver, "/tree", bCover); reply.nStatus != 0) {
            state.SkipWithError(("status " + std::to_string(reply.nStatus)).c_str());
            return;
        }
        bCovered = bCover;
    }
    SetRate(state, SmallBytes(kSmallFiles));
}

// The key added, answered once every volume has it (on gocryptfs, once every view is
// mounted); then deleted again, untimed, which locks the folders.
void AddKey(benchmark::State& state, const std::string& sBackend, int nVolumes) {
    if (Prepare(state, sBackend) == nullptr) {
        return;
    }
    // The first volumes are shared by the drivers of fewer: the driver is opened afresh, so
    // that it knows their mounts as a torbixd started now would, another driver's
    // placeholders among them.
    Bed& bed = TheBed();
    std::unique_ptr<torbixd::Driver>& pDriver =
        bed.drivers.at(sBackend + "-add-" + std::to_string(nVolumes));
    pDriver.reset();
    pDriver = OpenAddKeyDriver(bed, sBackend, nVolumes);
    if (pDriver == nullptr) {
        state.SkipWithError(bed.sProblem.c_str());
        return;
    }
    torbixd::Driver& driver = *pDriver;
    const Bytes add = KeyRequest("an added key");
    const Bytes remove = KeyRequest("");
    // A gocryptfs volume shows one mount on its folder: the view, or once the key is
    // deleted its placeholder.
    const std::size_t nViews = sBackend == "gocryptfs" ? 1 : 0;
    const auto ViewsAre = [&](kirvo::KeyState key) {
        for (const torbixd::Volume& volume : driver.Volumes()) {
            if (volume.backend->Views().size() != nViews || volume.backend->KeyOf(1) != key) {
                return false;
            }
        }
        return true;
    };
    for (auto _ : state) {
        const std::uint32_t nAdded = AskKey(driver, kirvo::IOCTL_ADD_KEY, add).nStatus;
        state.PauseTiming();
        const bool bOpened = ViewsAre(kirvo::KeyState::Loaded);
        const std::uint32_t nDeleted = AskKey(driver, kirvo::IOCTL_DEL_KEY, remove).nStatus;
        if (nAdded != 0 || nDeleted != 0 || !bOpened || !ViewsAre(kirvo::KeyState::NotLoaded)) {
            state.SkipWithError("the key was not added and deleted, each view with it");
            return;
        }
        state.ResumeTiming();
    }
}

// How a slow row is named in the results: by its iterations and repetitions too.
std::string SlowName(const std::string& sName) {
    return sName + "/iterations:1/repeats:" + std::to_string(kSlowRepetitions);
}

benchmark::internal::Benchmark* Slow(benchmark::internal::Benchmark* pBenchmark) {
    return pBenchmark->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kSlowRepetitions);
}

const bool g_bRegistered = [] {
    const std::string kThroughput = "gocryptfs and fscrypt: a covered folder against a plain "
                                    "one of the filesystem beneath (xfs, ext4), writes flushed, "
                                    "the cache dropped before reads";
    for (const std::string sBackend : kBackends) {
        for (const bool bLarge : {true, false}) {
            const std::string sShape = bLarge ? "256MiB" : std::to_string(kSmallFiles) + "files";
            for (const bool bWrite : {true, false}) {
                const std::string sStem = sBackend + (bWrite ? "/write/" : "/read/") + sShape + "/";
                std::vector<std::string> folders = {"covered", "plain"};
                if (sBackend == "gocryptfs" && !bLarge) {
                    folders.push_back("cached");
                }
                for (const std::string& sFolder : folders) {
                    auto* pBenchmark = benchmark::RegisterBenchmark(
                        (sStem + sFolder).c_str(), [=](benchmark::State& s) {
                            bWrite ? Write(s, sBackend, sFolder, bLarge)
                                   : Read(s, sBackend, sFolder, bLarge);
                        });
                    if (bLarge) {
                        Slow(pBenchmark);
                    } else {
                        pBenchmark->UseRealTime()->Unit(benchmark::kMillisecond);
                    }
                }
                // fscrypt's AES-XTS and AES-CTS run in the kernel, on the page cache's own
                // path; gocryptfs's AES-GCM in a FUSE process, each request a round trip.
                const double nTarget = sBackend == "fscrypt" ? (bLarge ? 1.25 : 1.5) : 3.0;
                Compare({kThroughput, bLarge ? SlowName(sStem + "covered") : sStem + "covered",
                         bLarge ? SlowName(sStem + "plain") : sStem + "plain", nTarget});
            }
        }
    }
    const std::string sFiles = std::to_string(kSmallFiles) + "files";
    for (const std::string sFolder : {"covered", "cached"}) {
        benchmark::RegisterBenchmark(("gocryptfs/stat-twice/" + sFiles + "/" + sFolder).c_str(),
                                     [=](benchmark::State& s) { StatTwice(s, sFolder); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    // The kernel caches no sizes or names of a view: each look is a round trip to gocryptfs.
    const std::string kShared = "gocryptfs's -sharedstorage and -acl: 2,000 small files in a "
                                "view against one mounted without them on the same xfs volume";
    for (const char* pszWhat : {"write", "read", "stat-twice"}) {
        const std::string sStem = std::string("gocryptfs/") + pszWhat + "/" + sFiles + "/";
        Compare({kShared, sStem + "covered", sStem + "cached",
                 std::string(pszWhat) == "stat-twice" ? 40.0 : 2.5});
    }
    const std::string sTree = sFiles;
    for (const bool bCover : {true, false}) {
        const std::string sWhat = bCover ? "/cover/" : "/uncover/";
        for (const std::string sBackend : kBackends) {
            Slow(benchmark::RegisterBenchmark(
                (sBackend + sWhat + sTree).c_str(),
                [=](benchmark::State& s) { Convert(s, sBackend, bCover); }));
        }
        // The copy goes through the view, file by file.
        Compare({"Covering and uncovering a tree of " + std::to_string(kSmallFiles) +
                     " small files in place, caches dropped: gocryptfs on xfs against fscrypt on "
                     "ext4",
                 SlowName("gocryptfs" + sWhat + sTree), SlowName("fscrypt" + sWhat + sTree), 3.0});
    }
    for (const int nVolumes : kAddVolumes) {
        for (const std::string sBackend : kBackends) {
            Slow(benchmark::RegisterBenchmark(
                (sBackend + "/add-key/" + std::to_string(nVolumes)).c_str(),
                [=](benchmark::State& s) { AddKey(s, sBackend, nVolumes); }));
        }
        // Both derive the same way; a gocryptfs view, a process started, costs little
        // beside a derivation.
        Compare({"add-key with N volumes, each with a folder covered with the key: gocryptfs "
                 "against fscrypt",
                 SlowName("gocryptfs/add-key/" + std::to_string(nVolumes)),
                 SlowName("fscrypt/add-key/" + std::to_string(nVolumes)), 1.25});
    }
    return true;
}();

} // namespace
} // namespace kirvo::bench
