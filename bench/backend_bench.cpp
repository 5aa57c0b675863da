// torbixd's two back ends side by side, through the driver's model in this process: adding
// the key held again, adding another key (on fscrypt dominated by the Argon2id derivation,
// 3 passes over 256 MiB; over six volumes, side by side), covering a folder again, a cover
// and uncover of an empty folder, and an access test. Both back
// ends sit on the same loop-mounted encrypted ext4 image, the records state file included;
// the changes at 100,000 covers also run with the state directory on a tmpfs.
#include "bench.h"
#include "driver_requests.h"
#include "driver/dispatch.h"
#include "encrypted_volume.h"
#include "fscrypt/fscrypt_backend.h"
#include "base/key_derivation.h"
#include "protocol/wire.h"
#include "mount_sandbox.h"
#include "records/records_backend.h"
#include "state/state_directory.h"
#include "state/state_format.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kirvo::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kManyVolumes = 6;

// The image, and one driver per back end on it, each with the key loaded and /covered
// covered; and two more fscrypt drivers for adding keys, of one volume and of
// kManyVolumes (the one filesystem under each), that use key numbers of their own.
struct Bed {
    std::optional<kirvo_cli::EncryptedVolume> volume;
    std::optional<torbixd::StateDirectory> state;
    std::map<std::string, std::unique_ptr<torbixd::Driver>> drivers;
    std::string sProblem;
};

Bed& TheBed() {
    static Bed bed = [] {
        Bed made;
        if (!test::IsMountSandboxReady()) {
            made.sProblem = "no private mount namespace: " + test::MountSandboxProblem();
            return made;
        }
        if (std::string sWhy = kirvo_cli::EncryptedVolumeProblem(); !sWhy.empty()) {
            made.sProblem = sWhy;
            return made;
        }
        if (sodium_init() < 0) {
            made.sProblem = "libsodium cannot start";
            return made;
        }
        const std::string sRoot = DeviceDirectory() + "/backend-bench";
        fs::create_directories(sRoot + "/volume");
        auto volume =
            kirvo_cli::EncryptedVolume::Make(sRoot + "/image.ext4", sRoot + "/volume", 128);
        if (auto* pWhy = std::get_if<std::string>(&volume)) {
            made.sProblem = *pWhy;
            return made;
        }
        made.volume.emplace(std::move(std::get<kirvo_cli::EncryptedVolume>(volume)));
        const std::string sMount = made.volume->MountPoint() + "/";
        auto state = torbixd::StateDirectory::Open(sMount + "state");
        if (!state) {
            made.sProblem = state.error();
            return made;
        }
        made.state.emplace(std::move(*state));
        auto fscrypt = torbixd::FscryptBackend::Open("Volume{bench-fscrypt}", sMount,
                                                     made.state->Descriptor());
        if (!fscrypt) {
            made.sProblem = fscrypt.error();
            return made;
        }
        std::vector<torbixd::Volume> fscryptVolumes;
        fscryptVolumes.push_back({"Volume{bench-fscrypt}", sMount, std::move(*fscrypt)});
        std::vector<torbixd::Volume> recordsVolumes;
        recordsVolumes.push_back(
            {"Volume{bench-records}", sMount,
             std::make_unique<torbixd::RecordsBackend>(
                 *made.state, "Volume{bench-records}", torbixd::CoverMap{},
                 torbixd::UniqueFd(::open(sMount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)))});
        made.drivers["fscrypt"] = std::make_unique<torbixd::Driver>(std::move(fscryptVolumes));
        made.drivers["records"] = std::make_unique<torbixd::Driver>(std::move(recordsVolumes));
        for (const int nVolumes : {1, kManyVolumes}) {
            std::vector<torbixd::Volume> volumes;
            for (int n = 0; n < nVolumes; ++n) {
                const std::string sName = "Volume{bench-add-" + std::to_string(n) + "}";
                auto backend =
                    torbixd::FscryptBackend::Open(sName, sMount, made.state->Descriptor());
                if (!backend) {
                    made.sProblem = backend.error();
                    return made;
                }
                volumes.push_back({sName, sMount, std::move(*backend)});
            }
            made.drivers["fscrypt-add-" + std::to_string(nVolumes)] =
                std::make_unique<torbixd::Driver>(std::move(volumes));
        }
        fs::create_directories(sMount + "covered");
        for (const char* pszName : {"fscrypt", "records"}) {
            torbixd::Driver* pDriver = made.drivers.at(pszName).get();
            Settle(*pDriver, pDriver->Handle(torbixd::kControlDevice, kirvo::IOCTL_ADD_KEY,
                                             KeyRequest("a bench key"), 200, kRoot));
            const auto reply = pDriver->Handle(0, kirvo::IOCTL_COVER_FOLDER,
                                               FolderRequest("/covered", true), 4096, kRoot);
            if (reply.nStatus != 0) {
                made.sProblem = std::string(pszName) + " cannot cover /covered: status " +
                                std::to_string(reply.nStatus);
            }
        }
        return made;
    }();
    return bed;
}

torbixd::Driver* Prepare(benchmark::State& state, const std::string& sBackend) {
    Bed& bed = TheBed();
    if (!bed.sProblem.empty()) {
        state.SkipWithError(("needs an encrypted loop volume: " + bed.sProblem).c_str());
        return nullptr;
    }
    return bed.drivers.at(sBackend).get();
}

void Expect(benchmark::State& state, const torbixd::Reply& reply) {
    if (reply.nStatus != 0) {
        state.SkipWithError(("status " + std::to_string(reply.nStatus)).c_str());
    }
}

// The key already held, added again.
void AddSameKey(benchmark::State& state, const std::string& sBackend) {
    torbixd::Driver* pDriver = Prepare(state, sBackend);
    if (pDriver == nullptr) {
        return;
    }
    const Bytes request = KeyRequest("a bench key");
    for (auto _ : state) {
        Expect(state,
               pDriver->Handle(torbixd::kControlDevice, kirvo::IOCTL_ADD_KEY, request, 200, kRoot));
    }
}

// Every page of the process locked while it lives, as torbixd locks its own at start
// (LockAllMemory), so that a derivation's work area is faulted in and unmapped locked;
// nothing when bLocked is false.
class LockedMemory {
public:
    LockedMemory(benchmark::State& state, bool bLocked) {
        if (!bLocked) {
            return;
        }
        if (const std::string sWhy = torbixd::LockAllMemory(); !sWhy.empty()) {
            state.SkipWithError(("memory cannot be locked as torbixd locks it: " + sWhy).c_str());
            return;
        }
        m_bLocked = true;
    }
    ~LockedMemory() {
        if (m_bLocked) {
            ::munlockall();
        }
    }
    LockedMemory(const LockedMemory&) = delete;
    LockedMemory& operator=(const LockedMemory&) = delete;

private:
    bool m_bLocked = false;
};

// Another key under the number each time, so that each add derives, for every volume of
// the driver; answered once the derivations are done and the keys are in.
void AddNewKey(benchmark::State& state, int nVolumes, bool bLocked = false) {
    torbixd::Driver* pDriver = Prepare(state, "fscrypt-add-" + std::to_string(nVolumes));
    if (pDriver == nullptr) {
        return;
    }
    const LockedMemory locked(state, bLocked);
    const std::uint32_t nNumber = 1 + static_cast<std::uint32_t>(nVolumes);
    const Bytes requests[] = {KeyRequest("one bench key", nNumber),
                              KeyRequest("another bench key", nNumber)};
    // Kept from run to run of the benchmark, so that no run begins with the key held.
    static std::map<int, std::size_t> turns;
    std::size_t& nTurn = turns[nVolumes];
    for (auto _ : state) {
        const Bytes& request = requests[nTurn++ % 2];
        Expect(state, Settle(*pDriver, pDriver->Handle(torbixd::kControlDevice,
                                                       kirvo::IOCTL_ADD_KEY, request, 200, kRoot)));
    }
}

// The derivation alone, what AddKey on fscrypt should cost.
void Derivation(benchmark::State& state, bool bLocked) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium cannot start");
        return;
    }
    const LockedMemory locked(state, bLocked);
    const std::string sKey = "a bench key";
    const torbixd::SecureBytes key(
        std::span(reinterpret_cast<const std::uint8_t*>(sKey.data()), sKey.size()));
    const torbixd::VolumeSalt salt{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(torbixd::DeriveMasterKey(key, salt, 1));
    }
}

void CoverAgain(benchmark::State& state, const std::string& sBackend) {
    torbixd::Driver* pDriver = Prepare(state, sBackend);
    if (pDriver == nullptr) {
        return;
    }
    const Bytes request = FolderRequest("/covered", true);
    for (auto _ : state) {
        Expect(state, pDriver->Handle(0, kirvo::IOCTL_COVER_FOLDER, request, 4096, kRoot));
    }
}

void CoverAndUncover(benchmark::State& state, const std::string& sBackend) {
    torbixd::Driver* pDriver = Prepare(state, sBackend);
    if (pDriver == nullptr) {
        return;
    }
    const std::string sFolder = "/round-" + sBackend;
    fs::create_directories(TheBed().volume->MountPoint() + sFolder);
    const Bytes cover = FolderRequest(sFolder, true);
    const Bytes uncover = FolderRequest(sFolder, false);
    for (auto _ : state) {
        Expect(state, pDriver->Handle(0, kirvo::IOCTL_COVER_FOLDER, cover, 4096, kRoot));
        Expect(state, pDriver->Handle(0, kirvo::IOCTL_DEL_FILTER, uncover, 4096, kRoot));
    }
}

void AccessTest(benchmark::State& state, const std::string& sBackend) {
    torbixd::Driver* pDriver = Prepare(state, sBackend);
    if (pDriver == nullptr) {
        return;
    }
    const Bytes request = FolderRequest("/covered/deep/inside", false);
    for (auto _ : state) {
        Expect(state, pDriver->Handle(0, kirvo::IOCTL_ACCESS_TEST, request, 4096, kRoot));
    }
}

constexpr std::size_t kManyCovers = 100000;

// Where a state directory of kManyCovers covers lies: on the image (a disk), or on a tmpfs
// of its own, where a flush costs nothing.
enum class Place { Image, Tmpfs };

std::string StateParent(benchmark::State& state, Place place) {
    if (place == Place::Image) {
        return TheBed().volume->MountPoint();
    }
    static const auto* pScratch = new test::ScratchVolume;
    if (!pScratch->IsMounted()) {
        state.SkipWithError(("no scratch tmpfs: " + pScratch->Error()).c_str());
        return {};
    }
    return pScratch->Dir();
}

// What a timed iteration is: one change, plain or (Folds) the one after which the change
// log holds more records than there are covers, so that it is set aside and folded into
// the snapshot; or the slowest of the changes made one after another from that one until
// the fold has ended, or of about as many changes with no fold.
enum class Timed { Change, Folds, SlowestDuringFold, SlowestPlain };

// Changes made for the slowest of them with no fold, about as many as a fold on tmpfs
// sees, one each kBetweenChanges or so.
constexpr std::size_t kPlainChanges = 1000;
constexpr auto kBetweenChanges = std::chrono::microseconds(100);

// Changes at kManyCovers covers, as the event loop makes them, in a state directory of its
// own. The change log is opened by a change before, untimed, as torbixd opens it at its
// first.
void ChangeAtManyCovers(benchmark::State& state, Place place, Timed timed) {
    if (Prepare(state, "records") == nullptr) {
        return;
    }
    const std::string sParent = StateParent(state, place);
    if (sParent.empty()) {
        return;
    }
    const bool bFolds = timed == Timed::Folds || timed == Timed::SlowestDuringFold;
    const std::string sDirectory = sParent + (bFolds ? "/fold-state" : "/change-state");
    const std::string sVolume = "Volume{bench-many}";
    const std::string sSnapshot = sDirectory + "/" + sVolume + ".covers";
    const std::string sAside = sDirectory + "/" + sVolume + ".journal.old";
    torbixd::CoverMap covers;
    for (std::size_t n = 0; n < kManyCovers; ++n) {
        covers.emplace("/f/" + std::to_string(n), torbixd::Cover{1, {}});
    }
    const std::string sSnapshotText = torbixd::FormatState(covers);
    std::string sChangeLog(torbixd::kChangeLogStart);
    // As many records as covers: the change of a folder held after /opened is the one
    // record too many, which starts the fold.
    for (std::size_t n = 0; bFolds && n < kManyCovers; ++n) {
        sChangeLog += torbixd::FormatRecord({"/f/" + std::to_string(n), torbixd::Cover{2, {}}});
    }
    const auto Change = [&](torbixd::StateDirectory& directory, std::size_t n,
                            torbixd::CoverMap& loaded) {
        const auto nKey = static_cast<std::uint32_t>(1 + n % 2);
        return bool(directory.Record(
            sVolume, {"/f/" + std::to_string(n % kManyCovers), torbixd::Cover{nKey, {}}}, loaded));
    };
    for (auto _ : state) {
        fs::remove_all(sDirectory);
        fs::create_directories(sDirectory);
        fs::permissions(sDirectory, fs::perms::owner_all);
        std::ofstream(sSnapshot) << sSnapshotText;
        std::ofstream(sDirectory + "/" + sVolume + ".journal") << sChangeLog;
        struct stat written {};
        ::stat(sSnapshot.c_str(), &written);
        const ino_t nOldSnapshot = written.st_ino;
        std::optional<torbixd::StateDirectory> directory;
        if (auto opened = torbixd::StateDirectory::Open(sDirectory); opened) {
            directory.emplace(std::move(*opened));
        } else {
            state.SkipWithError(opened.error().c_str());
            break;
        }
        torbixd::CoverMap loaded = *directory->Load(sVolume);
        bool bOk = bool(directory->Record(sVolume, {"/opened", torbixd::Cover{1, {}}}, loaded));
        // A fold has ended once the snapshot was replaced and the records set aside are
        // gone.
        const auto FoldRuns = [&] {
            struct stat status {};
            return ::stat(sAside.c_str(), &status) == 0 ||
                   (::stat(sSnapshot.c_str(), &status) == 0 && status.st_ino == nOldSnapshot);
        };
        double slowest = 0;
        for (std::size_t n = 0; bOk; ++n) {
            const auto begun = std::chrono::steady_clock::now();
            bOk = Change(*directory, n, loaded);
            slowest = std::max(
                slowest,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
            const bool bMore = timed == Timed::SlowestDuringFold ? FoldRuns() && n < kManyCovers
                               : timed == Timed::SlowestPlain    ? n + 1 < kPlainChanges
                                                                 : false;
            if (!bMore) {
                break;
            }
            // Changes come as clients send them, with room between them for the loop's
            // other work (and, on one CPU, for the fold).
            std::this_thread::sleep_for(kBetweenChanges);
        }
        state.SetIterationTime(slowest);
        directory.reset(); // after the fold, if one runs
        if (!bOk) {
            state.SkipWithError("a change was not recorded");
            break;
        }
        if (bFolds &&
            fs::file_size(sDirectory + "/" + sVolume + ".journal") >= sChangeLog.size() / 2) {
            state.SkipWithError("the change did not fold the journal");
            break;
        }
    }
    fs::remove_all(sDirectory);
}

[[maybe_unused]] const bool g_bRegistered = [] {
    for (const bool bLocked : {false, true}) {
        benchmark::RegisterBenchmark(bLocked ? "backend/derivation/argon2id/locked"
                                             : "backend/derivation/argon2id",
                                     [bLocked](benchmark::State& s) { Derivation(s, bLocked); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("backend/AddNewKey/fscrypt/1/locked",
                                 [](benchmark::State& s) { AddNewKey(s, 1, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const std::string sBackend : {"records", "fscrypt"}) {
        benchmark::RegisterBenchmark(("backend/AddSameKey/" + sBackend).c_str(),
                                     [sBackend](benchmark::State& s) { AddSameKey(s, sBackend); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("backend/CoverAgain/" + sBackend).c_str(),
                                     [sBackend](benchmark::State& s) { CoverAgain(s, sBackend); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            ("backend/CoverAndUncover/" + sBackend).c_str(),
            [sBackend](benchmark::State& s) { CoverAndUncover(s, sBackend); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("backend/AccessTest/" + sBackend).c_str(),
                                     [sBackend](benchmark::State& s) { AccessTest(s, sBackend); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    for (const int nVolumes : {1, kManyVolumes}) {
        benchmark::RegisterBenchmark(
            ("backend/AddNewKey/fscrypt/" + std::to_string(nVolumes)).c_str(),
            [nVolumes](benchmark::State& s) { AddNewKey(s, nVolumes); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    const std::string kTable = "torbixd's back ends: fscrypt against records";
    Compare({kTable, "backend/AddNewKey/fscrypt/1", "backend/derivation/argon2id", 1.03});
    // Both with memory locked as torbixd locks it.
    Compare(
        {kTable, "backend/AddNewKey/fscrypt/1/locked", "backend/derivation/argon2id/locked", 1.03});
    // The key held, again: a comparison on either back end.
    Compare({kTable, "backend/AddSameKey/fscrypt", "backend/AddSameKey/records", 1.10});
    Compare({kTable, "backend/CoverAgain/fscrypt", "backend/CoverAgain/records", 2.0});
    Compare({kTable, "backend/CoverAndUncover/fscrypt", "backend/CoverAndUncover/records", 4.0});
    Compare({kTable, "backend/AccessTest/fscrypt", "backend/AccessTest/records", 20.0});
    // Six volumes' derivations side by side, against one derivation: at most half of six
    // one after another.
    Compare({"add-key over " + std::to_string(kManyVolumes) +
                 " fscrypt volumes against one derivation (six in a row would be 6.00)",
             "backend/AddNewKey/fscrypt/" + std::to_string(kManyVolumes),
             "backend/derivation/argon2id", 0.5 * kManyVolumes});
    struct ChangeCase {
        const char* pszName;
        Place place;
        Timed timed;
    };
    for (const ChangeCase& change : {
             ChangeCase{"records/change/100000", Place::Image, Timed::Change},
             ChangeCase{"records/change_that_folds/100000", Place::Image, Timed::Folds},
             ChangeCase{"records/slowest_change/100000", Place::Image, Timed::SlowestPlain},
             ChangeCase{"records/slowest_change_during_fold/100000", Place::Image,
                        Timed::SlowestDuringFold},
             ChangeCase{"records/slowest_change/100000/tmpfs", Place::Tmpfs, Timed::SlowestPlain},
             ChangeCase{"records/slowest_change_during_fold/100000/tmpfs", Place::Tmpfs,
                        Timed::SlowestDuringFold},
         }) {
        benchmark::RegisterBenchmark(
            change.pszName,
            [change](benchmark::State& s) { ChangeAtManyCovers(s, change.place, change.timed); })
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->Iterations(10); // each sets up 100,000 covers first
    }
    // Each iteration sets up 100,000 covers, so ten of them are timed.
    const std::string kTen = "/iterations:10";
    // The loop's turn for the change that sets a journal aside: three flushes where a
    // change makes one, and a thread started, never the rewrite of the snapshot.
    const std::string kSetAside =
        "records at 100,000 covers: the change that folds the journal against any other";
    Compare({kSetAside, "records/change_that_folds/100000" + kTen, "records/change/100000" + kTen,
             4.0});
    // While a fold runs, from the change that starts it on, no change waits for it: the
    // slowest change then within twice the slowest of about as many changes without a fold
    // (on a disk its own flush and at most one more), and on tmpfs under 2 ms (the table's
    // median).
    const std::string kWhileFolding =
        "records at 100,000 covers: the slowest change while a fold runs";
    Compare({kWhileFolding, "records/slowest_change_during_fold/100000" + kTen,
             "records/slowest_change/100000" + kTen, 2.0});
    Compare({kWhileFolding, "records/slowest_change_during_fold/100000/tmpfs" + kTen,
             "records/slowest_change/100000/tmpfs" + kTen, 2.0});
    return true;
}();

} // namespace
} // namespace kirvo::bench
