// Each engine that encrypts, as torbixd sets it up, against the filesystem beneath it and
// against the same engine set up by hand, in one run. Per engine one sparse loop image
// holds three folders, so that a ratio shows the engine and not the image:
//   - fscrypt on ext4 (-O encrypt): "torbixd", a folder its driver covered; "plain"; and
//     "by-hand", a folder given torbixd's policy (v2, AES-256-XTS contents, AES-256-CTS
//     names, names padded to 32 bytes) under a key of its own, with the kernel's calls;
//   - gocryptfs on xfs (a filesystem that cannot encrypt, where torbixd chooses it):
//     "torbixd", the view its driver mounted on a covered folder; "plain"; and "by-hand",
//     a cipher folder made with gocryptfs -init and mounted by gocryptfs itself, with
//     the options torbixd serves its views with (ViewOptions, the one list of them).
// The workloads, each in a folder of its own in every setup:
//   - seq-write: one 64 MiB file in 1 MiB writes, then fsync; seq-read: the same file
//     read whole, the page cache dropped first;
//   - rand-write: 2,048 writes of 4 KiB at the same random aligned places of a 64 MiB
//     file, then fdatasync; rand-read: 2,048 such reads, the page cache dropped first;
//   - create: 500 files of 4 KiB, then a flush of the filesystem beneath; stat: statx of
//     500 files, cached; unlink: 500 files removed, then the flush;
//   - git-clone: a clone (git clone --no-hardlinks, no network) of a local repository of
//     500 files of 1-16 KiB, one commit, packed, then the flush; git-status: git status
//     in such a clone, cached;
//   - sqlite: 100 commits of one row each into a new database, SQLite's defaults (a
//     rollback journal, synchronous=FULL).
// What a timed part needs first (a file to read, the previous round removed) is made
// untimed.
#include "bench.h"
#include "driver_requests.h"
#include "loop_volume.h"
#include "gocryptfs/program.h"
#include "protocol/wire.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kirvo::bench {
namespace {

namespace fs = std::filesystem;

const char* const kEngines[] = {"fscrypt", "gocryptfs"};
const char* const kSetups[] = {"plain", "torbixd", "by-hand"};
// The rows' least time a repetition, below bench.sh's: 60 rows of 10 repetitions, some
// with a second of untimed work an iteration, must fit in a few minutes.
constexpr double kMinTime = 0.1;

constexpr std::size_t kLargeBytes = std::size_t(64) << 20;
constexpr std::size_t kBlockBytes = 4096;
constexpr int kRandomBlocks = 2048;
constexpr int kSmallFiles = 500;
constexpr int kRepositoryFiles = 500;
constexpr int kRepositoryFilesPerFolder = 25;
constexpr int kCommits = 100;

std::string Root() {
    return DeviceDirectory() + "/engines-bench";
}

// The volume, torbixd's driver on it, and the folder of each setup.
struct Engine {
    std::unique_ptr<LoopVolume> volume;
    std::unique_ptr<torbixd::Driver> driver;
    std::map<std::string, std::string> folders;
};

struct Bed {
    Bed();
    ~Bed();
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    torbixd::UniqueFd state;
    std::map<std::string, Engine> engines;
    std::string sHandView;
    std::string sProblem;
};

std::string Problem() {
    if (std::string sProblem = GocryptfsVolumesProblem(); !sProblem.empty()) {
        return sProblem;
    }
    if (!Quiet("git --version")) {
        return "no git";
    }
    if (sodium_init() < 0) {
        return "libsodium cannot start";
    }
    return {};
}

// The folder made anew, with a fresh 64-byte key of its own in the filesystem's keyring
// and torbixd's policy under that key.
std::string EncryptByHand(int nRoot, const std::string& sFolder) {
    constexpr std::size_t kKeyBytes = 64;
    std::vector<std::uint8_t> buffer(sizeof(fscrypt_add_key_arg) + kKeyBytes);
    auto* pKey = new (buffer.data()) fscrypt_add_key_arg{};
    pKey->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    pKey->raw_size = kKeyBytes;
    randombytes_buf(buffer.data() + sizeof(fscrypt_add_key_arg), kKeyBytes);
    if (::ioctl(nRoot, FS_IOC_ADD_ENCRYPTION_KEY, pKey) != 0) {
        return std::string("the key is not taken: ") + std::strerror(errno);
    }
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    std::memcpy(policy.master_key_identifier, pKey->key_spec.u.identifier,
                sizeof policy.master_key_identifier);
    sodium_memzero(buffer.data(), buffer.size());
    fs::create_directories(sFolder);
    const torbixd::UniqueFd folder(::open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid() || ::ioctl(folder.Get(), FS_IOC_SET_ENCRYPTION_POLICY, &policy) != 0) {
        return std::string("the policy is not set: ") + std::strerror(errno);
    }
    return {};
}

// A cipher folder of gocryptfs's own beside the view's folder, made and mounted by
// gocryptfs with torbixd's options and a password of its own from a file.
std::string MountByHand(const std::string& sCipher, const std::string& sView) {
    unsigned char password[32];
    randombytes_buf(password, sizeof password);
    char szHex[2 * sizeof password + 1];
    sodium_bin2hex(szHex, sizeof szHex, password, sizeof password);
    const std::string sPassword = Root() + "/password";
    std::ofstream(sPassword) << szHex << '\n';
    fs::create_directories(sCipher);
    fs::create_directories(sView);
    std::string sOptions;
    for (const std::string& sOption : torbixd::ViewOptions()) {
        sOptions += sOption + " ";
    }
    const std::string sPass = " -passfile " + sPassword + " -- ";
    if (!Quiet("gocryptfs -init -q -scryptn 10" + sPass + sCipher)) {
        return "gocryptfs -init failed";
    }
    if (!Quiet("gocryptfs " + sOptions + sPass + sCipher + " " + sView)) {
        return "gocryptfs did not mount the view by hand";
    }
    return {};
}

std::string MakeEngine(Bed& bed, const std::string& sEngine) {
    Engine& engine = bed.engines[sEngine];
    const std::string sMount = Root() + "/" + sEngine;
    engine.volume = std::make_unique<LoopVolume>(sEngine == "fscrypt" ? "ext4" : "xfs",
                                                 sMount + ".image", sMount, 1536);
    if (!engine.volume->Problem().empty()) {
        return engine.volume->Problem();
    }
    const std::string sDevice = "Volume{ebench-" + sEngine + "}";
    auto backend = OpenBackend(sEngine, sDevice, sMount + "/", bed.state.Get());
    if (!backend) {
        return backend.error();
    }
    std::vector<torbixd::Volume> volumes;
    volumes.push_back({sDevice, sMount + "/", std::move(*backend)});
    engine.driver = std::make_unique<torbixd::Driver>(std::move(volumes));
    for (const std::string sSetup : kSetups) {
        engine.folders[sSetup] = sMount + "/" + sSetup;
    }
    fs::create_directories(engine.folders["plain"]);
    fs::create_directories(engine.folders["torbixd"]);
    if (AskKey(*engine.driver, kirvo::IOCTL_ADD_KEY, KeyRequest("a bench key")).nStatus != 0 ||
        Cover(*engine.driver, "/torbixd", true).nStatus != 0) {
        return sEngine + " cannot cover /torbixd";
    }
    if (sEngine == "fscrypt") {
        return EncryptByHand(engine.volume->Root(), engine.folders["by-hand"]);
    }
    bed.sHandView = engine.folders["by-hand"];
    return MountByHand(sMount + "/by-hand.cipher", bed.sHandView);
}

Bed::Bed() : sProblem(Problem()) {
    if (!sProblem.empty()) {
        return;
    }
    const std::string sState = Root() + "/state";
    fs::create_directories(sState);
    state = torbixd::UniqueFd(::open(sState.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string sEngine : kEngines) {
        if (sProblem = MakeEngine(*this, sEngine); !sProblem.empty()) {
            return;
        }
    }
}

// The drivers go first, taking their views; then the view made by hand, the volumes,
// and what was left beside them (the repository, the password).
Bed::~Bed() {
    for (auto& [sEngine, engine] : engines) {
        engine.driver.reset();
    }
    if (!sHandView.empty()) {
        ::umount2(sHandView.c_str(), 0);
    }
    TakeAwayViews();
    engines.clear();
    std::error_code error;
    fs::remove_all(Root(), error);
}

Bed& TheBed() {
    static Bed bed;
    return bed;
}

// The setup's folder and the filesystem beneath, or none when the bed is not there.
struct Place {
    std::string sFolder;
    int nRoot;
};
std::optional<Place> Prepare(benchmark::State& state, const std::string& sEngine,
                             const std::string& sSetup) {
    Bed& bed = TheBed();
    if (!bed.sProblem.empty()) {
        state.SkipWithError(
            ("needs gocryptfs, /dev/fuse, git, root and loop devices: " + bed.sProblem).c_str());
        return std::nullopt;
    }
    const Engine& engine = bed.engines.at(sEngine);
    return Place{engine.folders.at(sSetup), engine.volume->Root()};
}

// The same places on every run and in every setup.
const std::vector<off_t>& RandomPlaces() {
    static const std::vector<off_t> places = [] {
        std::vector<off_t> made;
        std::uint32_t nState = 12345;
        for (int i = 0; i < kRandomBlocks; ++i) {
            nState = nState * 1664525u + 1013904223u;
            made.push_back(off_t(nState % (kLargeBytes / kBlockBytes)) * off_t(kBlockBytes));
        }
        return made;
    }();
    return places;
}

// A file made once for the workloads that only read it or write into it.
bool MadeOnce(const std::string& sPath, std::size_t nBytes) {
    static std::set<std::string> made;
    return made.count(sPath) != 0 || (WriteFile(sPath, nBytes, true) && made.insert(sPath).second);
}

bool RandomIo(const std::string& sPath, bool bWrite) {
    const torbixd::UniqueFd file(::open(sPath.c_str(), (bWrite ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
    static std::vector<char> block(kBlockBytes);
    for (const off_t nPlace : RandomPlaces()) {
        const ssize_t nDone = bWrite ? ::pwrite(file.Get(), Chunk().data() + nPlace % kChunkBytes,
                                                kBlockBytes, nPlace)
                                     : ::pread(file.Get(), block.data(), kBlockBytes, nPlace);
        if (nDone != ssize_t(kBlockBytes)) {
            return false;
        }
    }
    return !bWrite || ::fdatasync(file.Get()) == 0;
}

void SetRate(benchmark::State& state, double nBytes) {
    state.counters["MB_per_s"] =
        benchmark::Counter(nBytes / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void Sequential(benchmark::State& state, const std::string& sEngine, const std::string& sSetup,
                bool bWrite) {
    const auto place = Prepare(state, sEngine, sSetup);
    if (!place) {
        return;
    }
    const std::string sPath = place->sFolder + (bWrite ? "/seq-write" : "/seq-read");
    if (!bWrite && !MadeOnce(sPath, kLargeBytes)) {
        state.SkipWithError(("cannot write " + sPath).c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (bWrite) {
            fs::remove(sPath);
            ::syncfs(place->nRoot);
        } else {
            DropCaches(place->nRoot);
        }
        state.ResumeTiming();
        if (!(bWrite ? WriteFile(sPath, kLargeBytes, true) : ReadFile(sPath) == kLargeBytes)) {
            state.SkipWithError(("cannot write or read " + sPath).c_str());
            return;
        }
    }
    SetRate(state, double(kLargeBytes));
}

void Random(benchmark::State& state, const std::string& sEngine, const std::string& sSetup,
            bool bWrite) {
    const auto place = Prepare(state, sEngine, sSetup);
    if (!place) {
        return;
    }
    const std::string sPath = place->sFolder + "/random";
    if (!MadeOnce(sPath, kLargeBytes)) {
        state.SkipWithError(("cannot write " + sPath).c_str());
        return;
    }
    for (auto _ : state) {
        if (!bWrite) {
            state.PauseTiming();
            DropCaches(place->nRoot);
            state.ResumeTiming();
        }
        if (!RandomIo(sPath, bWrite)) {
            state.SkipWithError(("cannot write or read into " + sPath).c_str());
            return;
        }
    }
    SetRate(state, double(kRandomBlocks * kBlockBytes));
}

std::string SmallPath(const std::string& sFolder, int i) {
    return sFolder + "/file-" + std::to_string(i);
}

bool CreateFiles(const std::string& sFolder) {
    fs::create_directories(sFolder);
    for (int i = 0; i < kSmallFiles; ++i) {
        const torbixd::UniqueFd file(
            ::open(SmallPath(sFolder, i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!file.Valid() ||
            ::write(file.Get(), Chunk().data(), kBlockBytes) != ssize_t(kBlockBytes)) {
            return false;
        }
    }
    return true;
}

enum class SmallOp { Create, Stat, Unlink };

void SmallFiles(benchmark::State& state, const std::string& sEngine, const std::string& sSetup,
                SmallOp op) {
    const auto place = Prepare(state, sEngine, sSetup);
    if (!place) {
        return;
    }
    const std::string sFolder = place->sFolder + (op == SmallOp::Stat ? "/stat" : "/small");
    static std::set<std::string> statted;
    if (op == SmallOp::Stat && statted.insert(sFolder).second && !CreateFiles(sFolder)) {
        state.SkipWithError(("cannot make the files in " + sFolder).c_str());
        return;
    }
    for (auto _ : state) {
        if (op != SmallOp::Stat) {
            state.PauseTiming();
            fs::remove_all(sFolder);
            const bool bMade =
                op == SmallOp::Create ? fs::create_directory(sFolder) : CreateFiles(sFolder);
            ::syncfs(place->nRoot);
            state.ResumeTiming();
            if (!bMade) {
                state.SkipWithError(("cannot make " + sFolder).c_str());
                return;
            }
        }
        bool bDone = op != SmallOp::Create || CreateFiles(sFolder);
        for (int i = 0; bDone && op != SmallOp::Create && i < kSmallFiles; ++i) {
            struct statx status {};
            bDone = op == SmallOp::Stat
                        ? ::statx(AT_FDCWD, SmallPath(sFolder, i).c_str(), AT_SYMLINK_NOFOLLOW,
                                  STATX_BASIC_STATS, &status) == 0
                        : ::unlink(SmallPath(sFolder, i).c_str()) == 0;
        }
        if (op != SmallOp::Stat) {
            ::syncfs(place->nRoot);
        }
        if (!bDone) {
            state.SkipWithError(("cannot work on the files in " + sFolder).c_str());
            return;
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSmallFiles);
}

// The local repository that every clone copies: made once, committed and packed.
const std::string& Repository() {
    static const std::string sRepository = [] {
        const std::string sMade = Root() + "/repository";
        for (int i = 0; i < kRepositoryFiles; ++i) {
            const std::string sFolder =
                sMade + "/folder-" + std::to_string(i / kRepositoryFilesPerFolder);
            fs::create_directories(sFolder);
            std::ofstream file(sFolder + "/file-" + std::to_string(i) + ".txt");
            // 1 to 16 KiB of text, lines of hex.
            const std::size_t nBytes = std::size_t(1024) * (1 + (i * 7) % 16);
            for (std::size_t n = 0; n < nBytes; n += 65) {
                char szLine[65];
                sodium_bin2hex(szLine, sizeof szLine,
                               reinterpret_cast<const unsigned char*>(Chunk().data()) +
                                   (std::size_t(i) * 4099 + n) % (kChunkBytes - 32),
                               32);
                file << szLine << '\n';
            }
        }
        const std::string sGit = "git -C " + sMade + " ";
        if (!Quiet(sGit + "init -q") || !Quiet(sGit + "add -A") ||
            !Quiet(sGit + "-c user.name=bench -c user.email=bench@localhost commit -q -m tree") ||
            !Quiet(sGit + "gc -q")) {
            return std::string();
        }
        return sMade;
    }();
    return sRepository;
}

bool Clone(const std::string& sInto) {
    return Quiet("git clone -q --no-hardlinks " + Repository() + " " + sInto);
}

// A clone whose index no longer holds its files "racily clean" (written in the second
// the index was), which git status would read whole every time: the index written again
// by a status a second later.
bool CloneSettled(const std::string& sClone, const std::string& sStatus) {
    if (!Clone(sClone)) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return Quiet(sStatus);
}

void Git(benchmark::State& state, const std::string& sEngine, const std::string& sSetup,
         bool bClone) {
    const auto place = Prepare(state, sEngine, sSetup);
    if (!place) {
        return;
    }
    if (Repository().empty()) {
        state.SkipWithError("cannot make the repository to clone");
        return;
    }
    const std::string sClone = place->sFolder + (bClone ? "/clone" : "/status-clone");
    static std::set<std::string> cloned;
    const std::string sStatus = "git -C " + sClone + " status --porcelain -uall";
    if (!bClone && cloned.insert(sClone).second && !CloneSettled(sClone, sStatus)) {
        state.SkipWithError(("cannot clone into " + sClone).c_str());
        return;
    }
    for (auto _ : state) {
        if (bClone) {
            state.PauseTiming();
            fs::remove_all(sClone);
            ::syncfs(place->nRoot);
            state.ResumeTiming();
        }
        const bool bDone = bClone ? Clone(sClone) : Quiet(sStatus);
        if (bClone) {
            ::syncfs(place->nRoot);
        }
        if (!bDone) {
            state.SkipWithError(("git failed in " + sClone).c_str());
            return;
        }
    }
}

bool CommitLoop(const std::string& sDatabase) {
    sqlite3* pDatabase = nullptr;
    bool bDone = sqlite3_open(sDatabase.c_str(), &pDatabase) == SQLITE_OK &&
                 sqlite3_exec(pDatabase, "CREATE TABLE rows (n INTEGER, body BLOB)", nullptr,
                              nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* pInsert = nullptr;
    bDone = bDone && sqlite3_prepare_v2(pDatabase, "INSERT INTO rows VALUES (?, ?)", -1, &pInsert,
                                        nullptr) == SQLITE_OK;
    for (int i = 0; bDone && i < kCommits; ++i) {
        sqlite3_bind_int(pInsert, 1, i);
        sqlite3_bind_blob(pInsert, 2, Chunk().data() + i * 100, 100, SQLITE_STATIC);
        bDone = sqlite3_step(pInsert) == SQLITE_DONE && sqlite3_reset(pInsert) == SQLITE_OK;
    }
    sqlite3_finalize(pInsert);
    return sqlite3_close(pDatabase) == SQLITE_OK && bDone;
}

void Sqlite(benchmark::State& state, const std::string& sEngine, const std::string& sSetup) {
    const auto place = Prepare(state, sEngine, sSetup);
    if (!place) {
        return;
    }
    const std::string sDatabase = place->sFolder + "/commits.sqlite";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(sDatabase);
        ::syncfs(place->nRoot);
        state.ResumeTiming();
        if (!CommitLoop(sDatabase)) {
            state.SkipWithError(("cannot commit into " + sDatabase).c_str());
            return;
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kCommits);
}

struct Workload {
    const char* pszName;
    std::function<void(benchmark::State&, const std::string&, const std::string&)> run;
};

const bool g_bRegistered = [] {
    using S = benchmark::State;
    using Str = const std::string&;
    const std::vector<Workload> workloads = {
        {"seq-write", [](S& s, Str e, Str u) { Sequential(s, e, u, true); }},
        {"seq-read", [](S& s, Str e, Str u) { Sequential(s, e, u, false); }},
        {"rand-write", [](S& s, Str e, Str u) { Random(s, e, u, true); }},
        {"rand-read", [](S& s, Str e, Str u) { Random(s, e, u, false); }},
        {"create", [](S& s, Str e, Str u) { SmallFiles(s, e, u, SmallOp::Create); }},
        {"stat", [](S& s, Str e, Str u) { SmallFiles(s, e, u, SmallOp::Stat); }},
        {"unlink", [](S& s, Str e, Str u) { SmallFiles(s, e, u, SmallOp::Unlink); }},
        {"git-clone", [](S& s, Str e, Str u) { Git(s, e, u, true); }},
        {"git-status", [](S& s, Str e, Str u) { Git(s, e, u, false); }},
        {"sqlite", [](S& s, Str e, Str u) { Sqlite(s, e, u); }},
    };
    const auto Name = [](Str sEngine, const Workload& workload, Str sSetup) {
        char szMinTime[32];
        std::snprintf(szMinTime, sizeof szMinTime, "/min_time:%0.3f", kMinTime);
        return sEngine + "/" + workload.pszName + "/" + sSetup + szMinTime;
    };
    for (const std::string sEngine : kEngines) {
        for (const Workload& workload : workloads) {
            for (const std::string sSetup : kSetups) {
                benchmark::RegisterBenchmark(
                    (sEngine + "/" + workload.pszName + "/" + sSetup).c_str(),
                    [=](S& s) { workload.run(s, sEngine, sSetup); })
                    ->UseRealTime()
                    ->MinTime(kMinTime)
                    ->Unit(benchmark::kMillisecond);
            }
        }
        const std::string sBeneath = sEngine == "fscrypt" ? "ext4" : "xfs";
        // fscrypt encrypts in the kernel as pages are written back and read; gocryptfs in a
        // FUSE process, each request a round trip, each file made as its caller.
        const double nTarget = sEngine == "fscrypt" ? 1.25 : 3.0;
        for (const Workload& workload : workloads) {
            Compare({sEngine + " on " + sBeneath +
                         ": torbixd's covered folder against a plain one "
                         "of the same " +
                         sBeneath,
                     Name(sEngine, workload, "torbixd"), Name(sEngine, workload, "plain"),
                     nTarget});
        }
        // The same engine with the same settings: torbixd adds nothing to a file's path.
        for (const Workload& workload : workloads) {
            Compare({sEngine + " on " + sBeneath +
                         ": torbixd's covered folder against the same "
                         "engine set up by hand",
                     Name(sEngine, workload, "torbixd"), Name(sEngine, workload, "by-hand"), 1.10});
        }
    }
    return true;
}();

} // namespace
} // namespace kirvo::bench
