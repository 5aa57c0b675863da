// torbixd's two back ends side by side, through the driver's model in this process: adding
// a key (on fscrypt dominated by the Argon2id derivation, 3 passes over 256 MiB), covering
// a folder again, a cover and uncover of an empty folder, and an access test. Both back
// ends sit on the same loop-mounted encrypted ext4 image, the records state file included.
#include "bench.h"
#include "driver/dispatch.h"
#include "encrypted_volume.h"
#include "fscrypt/fscrypt_backend.h"
#include "base/key_derivation.h"
#include "protocol/wire.h"
#include "mount_sandbox.h"
#include "records/records_backend.h"
#include "records/state_directory.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kirvo::bench {
namespace {

// The benchmarks ask as root, whom every folder is open to.
const torbixd::Peer kRoot{0, 0};

namespace fs = std::filesystem;

Bytes Record(std::uint8_t nTag, std::uint32_t nNumber, std::uint8_t nKind) {
    Bytes element{0x24, 0x00, nTag, static_cast<std::uint8_t>(nNumber), 0, 0, 0};
    element.resize(3 + 32, 0);
    element.push_back(nKind);
    element.resize(3 + 36, 0);
    return element;
}

Bytes KeyRequest(const std::string& sKey) {
    Bytes request = Record(0x10, 1, 0xFE);
    request.insert(request.end(), {static_cast<std::uint8_t>(sKey.size()), 0x00, 0x11});
    request.insert(request.end(), sKey.begin(), sKey.end());
    return request;
}

Bytes FolderRequest(const std::string& sFolder, bool bCover) {
    Bytes request = Record(0x16, 0, 0xFF);
    const Bytes normal = bCover ? Record(0x17, 1, 0xFE) : Record(0x17, 0, 0xFF);
    const Bytes access = Record(0x18, 0, 0xFF);
    request.insert(request.end(), normal.begin(), normal.end());
    request.insert(request.end(), access.begin(), access.end());
    const std::string sBlob = "2026.12.22  12:00:00.000";
    request.insert(request.end(), {static_cast<std::uint8_t>(sBlob.size()), 0x00, 0x19});
    request.insert(request.end(), sBlob.begin(), sBlob.end());
    request.insert(request.end(), {static_cast<std::uint8_t>(2 * sFolder.size()), 0x00, 0x15});
    for (const char c : sFolder) {
        request.insert(request.end(), {static_cast<std::uint8_t>(c), 0x00});
    }
    return request;
}

// The image, and one driver per back end on it, each with the key loaded and /covered
// covered.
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
        recordsVolumes.push_back({"Volume{bench-records}", sMount,
                                  std::make_unique<torbixd::RecordsBackend>(
                                      *made.state, "Volume{bench-records}", torbixd::CoverMap{})});
        made.drivers["fscrypt"] = std::make_unique<torbixd::Driver>(std::move(fscryptVolumes));
        made.drivers["records"] = std::make_unique<torbixd::Driver>(std::move(recordsVolumes));
        fs::create_directories(sMount + "covered");
        for (auto& [sName, pDriver] : made.drivers) {
            pDriver->Handle(torbixd::kControlDevice, kirvo::IOCTL_ADD_KEY,
                            KeyRequest("a bench key"), 200, kRoot);
            const auto reply = pDriver->Handle(0, kirvo::IOCTL_COVER_FOLDER,
                                               FolderRequest("/covered", true), 4096, kRoot);
            if (reply.nStatus != 0) {
                made.sProblem =
                    sName + " cannot cover /covered: status " + std::to_string(reply.nStatus);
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

void AddKey(benchmark::State& state, const std::string& sBackend) {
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

[[maybe_unused]] const bool g_bRegistered = [] {
    benchmark::RegisterBenchmark("backend/derivation/argon2id", Derivation)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const std::string sBackend : {"records", "fscrypt"}) {
        benchmark::RegisterBenchmark(("backend/AddEncryptionKey/" + sBackend).c_str(),
                                     [sBackend](benchmark::State& s) { AddKey(s, sBackend); })
            ->Unit(benchmark::kMillisecond)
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
    const std::string kTable = "torbixd's back ends: fscrypt against records";
    Compare({kTable, "backend/AddEncryptionKey/fscrypt", "backend/derivation/argon2id", 1.10});
    // Records derives nothing: the ratio is the price of a real key, stated, not a goal.
    Compare({kTable, "backend/AddEncryptionKey/fscrypt", "backend/AddEncryptionKey/records", 1e6});
    Compare({kTable, "backend/CoverAgain/fscrypt", "backend/CoverAgain/records", 2.0});
    Compare({kTable, "backend/CoverAndUncover/fscrypt", "backend/CoverAndUncover/records", 4.0});
    Compare({kTable, "backend/AccessTest/fscrypt", "backend/AccessTest/records", 20.0});
    return true;
}();

} // namespace
} // namespace kirvo::bench
