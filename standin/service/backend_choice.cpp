/*
 * Picks the back end for one attached volume, with a phrase saying why that the caller can log.
 * The choice is settled in order: forced records or gocryptfs first, then the filesystem type,
 * then an attempt to open fscrypt. When fscrypt cannot serve and was not forced, control falls to
 * the gocryptfs step, which carries the reason into the log phrase or the refusal text. A forced
 * choice that cannot be met comes back as an error, while auto still yields a back end, if only
 * one that refuses covers.
 */
#include "service/backend_choice.h"

#include "base/log.h"
#include "driver/refusing_backend.h"
#include "fscrypt/fscrypt_backend.h"
#include "gocryptfs/gocryptfs_backend.h"
#include "records/records_backend.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace torbixd {
namespace {

MessageResult<ChosenBackend> Records(const AttachedVolume& volume, StateDirectory& state,
                                     std::string sWhy) {
    // A load failure stops here rather than going on with an empty list, because this back end is
    // built from the loaded covers.
    auto covers = state.Load(volume.sDevice);
    if (!covers) {
        return Unexpected("refusing to start: " + covers.error() + " (in " + state.Path() + ")");
    }
    // O_DIRECTORY fails the open if the path is not a directory, and O_NOFOLLOW if its last
    // component is a symbolic link.
    UniqueFd root(
        ::open(volume.sMountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.Valid()) {
        return Unexpected("refusing to start: cannot open " + volume.sMountPoint + ": " +
                          std::strerror(errno));
    }
    return ChosenBackend{std::make_unique<RecordsBackend>(state, volume.sDevice, std::move(*covers),
                                                          std::move(root)),
                         std::move(sWhy)};
}

// A state file from a records past is not read on fscrypt: say so, so nobody trusts it.
void NoteUnusedRecords(const AttachedVolume& volume, const StateDirectory& state) {
    // Unlike in Records, a load error is passed over: the covers serve only for this notice, so an
    // unreadable state file does not stop the volume.
    const auto covers = state.Load(volume.sDevice);
    if (covers && !covers->empty()) {
        Log(volume.sDevice, ": its state file names ", covers->size(),
            " records covers, which this back end does not use");
    }
}

// What a volume that cannot encrypt lacks, and what would give it what it lacks.
std::string WhatItTakes(const AttachedVolume& volume, const std::string& sWhy,
                        const std::string& sNoGocryptfs) {
    const std::string sOrGocryptfs =
        "; or make gocryptfs usable (" + sNoGocryptfs + ") and restart torbixd";
    // Only ext4 gets the tune2fs advice. An f2fs volume that fscrypt could not open takes the
    // general text below, with sWhy holding the open error.
    if (volume.sFsType == "ext4") {
        return "its ext4 filesystem lacks the encrypt feature (" + sWhy +
               "); to add it, run tune2fs -O encrypt " + volume.sSource +
               ", mount it again and restart torbixd (the kernel needs filesystem "
               "encryption built in and, before Linux 5.5, a block size equal to the page "
               "size; older boot loaders and tools may not read the filesystem after)" +
               sOrGocryptfs;
    }
    return "its filesystem (" + volume.sFsType + ") " + sWhy +
           "; ext4 and f2fs made with the encrypt feature (-O encrypt) encrypt: put the "
           "folder on one of those" +
           sOrGocryptfs;
}

// Where the filesystem cannot encrypt (sWhy): gocryptfs, forced or where it can be run;
// else a back end that refuses every cover and says why.
MessageResult<ChosenBackend> Gocryptfs(const AttachedVolume& volume, StateDirectory& state,
                                       BackendChoice choice, const std::string& sWhy) {
    auto opened = GocryptfsBackend::Open(volume.sDevice, volume.sMountPoint, state.Descriptor());
    if (choice == BackendChoice::Gocryptfs) {
        if (!opened) {
            return Unexpected("refusing to start: " + volume.sMountPoint +
                              " cannot use gocryptfs: " + opened.error());
        }
        return ChosenBackend{std::move(*opened), "chosen with --backend gocryptfs"};
    }
    // Only auto gets this far: forced gocryptfs has returned above, and ChooseBackend turns a
    // failed forced fscrypt into an error before calling here.
    NoteUnusedRecords(volume, state);
    if (!opened) {
        return ChosenBackend{
            std::make_unique<RefusingBackend>(WhatItTakes(volume, sWhy, opened.error())),
            "no back end encrypts there, so covers are refused"};
    }
    // For an xfs volume this reads "fscrypt cannot serve it (has no filesystem encryption),
    // gocryptfs encrypts", so each sWhy must read well both here and in WhatItTakes.
    return ChosenBackend{std::move(*opened),
                         "fscrypt cannot serve it (" + sWhy + "), gocryptfs encrypts"};
}

} // namespace

MessageResult<ChosenBackend> ChooseBackend(const AttachedVolume& volume, BackendChoice choice,
                                           StateDirectory& state) {
    if (choice == BackendChoice::Records) {
        return Records(volume, state, "chosen with --backend records");
    }
    if (choice == BackendChoice::Gocryptfs) {
        // The last argument goes unread on this path, since a forced choice returns before sWhy is
        // used.
        return Gocryptfs(volume, state, choice, "");
    }
    // Only these keep the key salt the derivation needs; other mounts are not even opened.
    if (volume.sFsType != "ext4" && volume.sFsType != "f2fs") {
        if (choice == BackendChoice::Fscrypt) {
            return Unexpected("refusing to start: " + volume.sMountPoint +
                              " cannot use fscrypt: its filesystem (" + volume.sFsType +
                              ") does not encrypt");
        }
        return Gocryptfs(volume, state, choice, "has no filesystem encryption");
    }
    auto opened = FscryptBackend::Open(volume.sDevice, volume.sMountPoint, state.Descriptor());
    if (!opened) {
        // The same open error is final when fscrypt was forced, but under auto it becomes the
        // reason handed to the gocryptfs step.
        if (choice == BackendChoice::Fscrypt) {
            return Unexpected("refusing to start: " + volume.sMountPoint +
                              " cannot use fscrypt: " + opened.error());
        }
        return Gocryptfs(volume, state, choice, opened.error());
    }
    NoteUnusedRecords(volume, state);
    return ChosenBackend{std::move(*opened), choice == BackendChoice::Fscrypt
                                                 ? "chosen with --backend fscrypt"
                                                 : "its filesystem encrypts"};
}

} // namespace torbixd
