// torbixd's two back ends side by side, through the driver's model in this process: adding
// the key held again, adding another key (on fscrypt dominated by the Argon2id derivation,
// 3 passes over 256 MiB; over six volumes, side by side), covering a folder again, a cover
// and uncover of an empty folder, and an access test. Both back
// ends sit on the same loop-mounted encrypted ext4 image, the records state file included.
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

#include <filesystem>
#include <fstream>
#include <poll.h>
#include <memory>
#include <optional>
#include <string>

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

// Another key under the number each time, so that each add derives, for every volume of
// the driver; answered once the derivations are done and the keys are in.
void AddNewKey(benchmark::State& state, int nVolumes) {
    torbixd::Driver* pDriver = Prepare(state, "fscrypt-add-" + std::to_string(nVolumes));
    if (pDriver == nullptr) {
        return;
    }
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
void Derivation(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium cannot start");
        return;
    }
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

// One change at kManyCovers covers, as the event loop makes it, in a state directory of its
// own on the image: a plain one, or (bFolds) the one after which the change log holds
// more records than there are covers, so that it is set aside and folded into the
// snapshot. The change log is opened by a change before, untimed, as torbixd opens it at
// its first.
void ChangeAtManyCovers(benchmark::State& state, bool bFolds) {
    if (Prepare(state, "records") == nullptr) {
        return;
    }
    const std::string sDirectory =
        TheBed().volume->MountPoint() + (bFolds ? "/fold-state" : "/change-state");
    const std::string sVolume = "Volume{bench-many}";
    torbixd::CoverMap covers;
    for (std::size_t n = 0; n < kManyCovers; ++n) {
        covers.emplace("/f/" + std::to_string(n), torbixd::Cover{1, {}});
    }
    const std::string sSnapshot = torbixd::FormatState(covers);
    std::string sChangeLog(torbixd::kChangeLogStart);
    // As many records as covers: the change of a folder held after /opened is the one
    // record too many, which starts the fold.
    for (std::size_t n = 0; bFolds && n < kManyCovers; ++n) {
        sChangeLog += torbixd::FormatRecord({"/f/" + std::to_string(n), torbixd::Cover{2, {}}});
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(sDirectory);
        fs::create_directories(sDirectory);
        fs::permissions(sDirectory, fs::perms::owner_all);
        std::ofstream(sDirectory + "/" + sVolume + ".covers") << sSnapshot;
        std::ofstream(sDirectory + "/" + sVolume + ".journal") << sChangeLog;
        std::optional<torbixd::StateDirectory> directory;
        if (auto opened = torbixd::StateDirectory::Open(sDirectory); opened) {
            directory.emplace(std::move(*opened));
        } else {
            state.SkipWithError(opened.error().c_str());
            break;
        }
        torbixd::CoverMap loaded = *directory->Load(sVolume);
        bool bOk = bool(directory->Record(sVolume, {"/opened", torbixd::Cover{1, {}}}, loaded));
        state.ResumeTiming();
        bOk = bOk && directory->Record(sVolume, {"/f/0", torbixd::Cover{1, {}}}, loaded);
        state.PauseTiming();
        directory.reset(); // after the fold, if one runs
        const bool bFolded =
            fs::file_size(sDirectory + "/" + sVolume + ".journal") < sChangeLog.size() / 2;
        state.ResumeTiming();
        if (!bOk) {
            state.SkipWithError("a change was not recorded");
            break;
        }
        if (bFolds && !bFolded) {
            state.SkipWithError("the change did not fold the journal");
            break;
        }
    }
    fs::remove_all(sDirectory);
}

[[maybe_unused]] const bool g_bRegistered = [] {
    benchmark::RegisterBenchmark("backend/derivation/argon2id", Derivation)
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
    Compare({kTable, "backend/AddNewKey/fscrypt/1", "backend/derivation/argon2id", 1.10});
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
    for (const bool bFolds : {false, true}) {
        benchmark::RegisterBenchmark(
            bFolds ? "records/change_that_folds/100000" : "records/change/100000",
            [bFolds](benchmark::State& s) { ChangeAtManyCovers(s, bFolds); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    // The loop's turn for the change that sets a journal aside: three flushes where a
    // change makes one, and a thread started, never the rewrite of the snapshot.
    Compare({"records at 100,000 covers: the change that folds the journal against any other",
             "records/change_that_folds/100000", "records/change/100000", 4.0});
    return true;
}();

} // namespace
} // namespace kirvo::bench
