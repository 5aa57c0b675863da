#include "service/backend_choice.h"

#include "base/log.h"
#include "fscrypt/fscrypt_backend.h"
#include "records/records_backend.h"

namespace torbixd {
namespace {

std::variant<ChosenBackend, std::string> Records(const AttachedVolume& volume,
                                                 StateDirectory& state, std::string sWhy) {
    auto covers = state.Load(volume.sDevice);
    if (auto* pWhy = std::get_if<std::string>(&covers)) {
        return "refusing to start: " + *pWhy + " (in " + state.Path() + ")";
    }
    return ChosenBackend{std::make_unique<RecordsBackend>(state, volume.sDevice,
                                                          std::move(std::get<CoverMap>(covers))),
                         std::move(sWhy)};
}

// A state file from a records past is not read on fscrypt: say so, so nobody trusts it.
void NoteUnusedRecords(const AttachedVolume& volume, const StateDirectory& state) {
    const auto covers = state.Load(volume.sDevice);
    if (const auto* pCovers = std::get_if<CoverMap>(&covers); pCovers && !pCovers->empty()) {
        Log(volume.sDevice, ": its state file names ", pCovers->size(),
            " records covers, which the fscrypt back end does not use");
    }
}

} // namespace

std::variant<ChosenBackend, std::string>
ChooseBackend(const AttachedVolume& volume, BackendChoice choice, StateDirectory& state) {
    if (choice == BackendChoice::Records) {
        return Records(volume, state, "chosen with --backend records");
    }
    // Only these keep the key salt the derivation needs; other mounts are not even opened.
    if (volume.sFsType != "ext4" && volume.sFsType != "f2fs") {
        const std::string sWhy = "its filesystem (" + volume.sFsType + ") does not encrypt";
        if (choice == BackendChoice::Fscrypt) {
            return "refusing to start: " + volume.sMountPoint + " cannot use fscrypt: " + sWhy;
        }
        return Records(volume, state, sWhy);
    }
    auto opened = FscryptBackend::Open(volume.sDevice, volume.sMountPoint, state.Descriptor());
    if (auto* pWhy = std::get_if<std::string>(&opened)) {
        if (choice == BackendChoice::Fscrypt) {
            return "refusing to start: " + volume.sMountPoint + " cannot use fscrypt: " + *pWhy;
        }
        return Records(volume, state, *pWhy);
    }
    NoteUnusedRecords(volume, state);
    return ChosenBackend{std::move(std::get<std::unique_ptr<FscryptBackend>>(opened)),
                         choice == BackendChoice::Fscrypt ? "chosen with --backend fscrypt"
                                                          : "its filesystem encrypts"};
}

} // namespace torbixd
