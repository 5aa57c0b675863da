// The step for a folder that holds files. A policy can only be set on an empty folder, and
// an empty covered folder is uncovered by swapping in an empty plain one; a folder with
// files in it needs its tree converted in place instead. That conversion is this step's
// to do; until then such a folder is refused with ERROR_DIR_NOT_EMPTY and left untouched.
#pragma once

#include "backend.h"
#include "fscrypt_kernel.h"

#include <span>
#include <string>

namespace torbixd {

// The folder as the fscrypt back end has opened it, every descriptor resolved below the
// volume's mount point.
struct PopulatedFolder {
    int nVolumeRoot;
    int nParent; // -1 for the volume root
    int nFolder;
    const std::string& sName; // in nParent
};

// Cover: the folder has no policy yet, the key's identifier is loaded.
FolderOutcome CoverPopulatedFolder(const PopulatedFolder& folder, const KeyIdentifier& identifier,
                                   std::span<const std::uint8_t> blob);
// Uncover: the folder carries its own policy.
FolderOutcome UncoverPopulatedFolder(const PopulatedFolder& folder);

} // namespace torbixd
