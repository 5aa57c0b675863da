// The step for a folder that holds files. A policy can only be set on an empty folder, and
// an empty covered folder is uncovered by swapping in an empty plain one; a folder with
// files in it has its tree converted in place instead (conversion.h), on a worker thread.
#pragma once

#include "conversion/progress.h"
#include "driver/volume_backend.h"
#include "fscrypt/kernel_calls.h"

#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

namespace torbixd {

// The caller's blob of a covered folder: the kernel keeps no blob with a policy.
inline constexpr const char* kUserBlobAttribute = "trusted.torbixd.user_blob";

// The folder as the fscrypt back end has found it. The conversion opens it again, below
// the volume's mount point, on its own thread.
struct PopulatedFolder {
    int nVolumeRoot;            // open as long as the back end is
    const std::string& sFolder; // below the volume root, "/a/b"
    const std::string& sDevice; // the volume, "Volume{GUID}"
    int nStateDirectory;        // for the conversion's journal
    std::shared_ptr<Progress> pProgress;
    // Who asks. Anyone but root must own every entry the conversion moves.
    uid_t nClient;
};

// Cover: the folder has no policy yet, the key's identifier is loaded. What is done says
// how much was converted.
Deferred CoverPopulatedFolder(const PopulatedFolder& folder, const KeyIdentifier& identifier,
                              std::span<const std::uint8_t> blob, std::uint32_t nKey);
// Uncover: the folder carries its own policy, and its key is loaded.
Deferred UncoverPopulatedFolder(const PopulatedFolder& folder);

} // namespace torbixd
