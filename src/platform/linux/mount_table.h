// The mounts this thread sees, and which of them holds a path.
#pragma once

#include "win_api.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kirvo::platform {

struct MountEntry {
    int nId = 0;
    int nParentId = 0;
    std::string sTarget; // mount point, no trailing '/' except for the root
    std::string sSource;
    std::string sFsType;
    dev_t nDevice = 0;
};

// Reads the mount table with libmount in table order.
// ERROR_SUCCESS, or the error for the caller to report.
DWORD ReadMountTable(std::vector<MountEntry>& mounts);

// Keeps the mounts a path lookup can reach and that nothing is stacked on: a mount goes
// when a later one shares its place, when one is mounted on its root, or when its place
// lies below another mount on the same parent. Linear in the number of mounts.
std::vector<MountEntry> KeepVisibleMounts(std::vector<MountEntry> mounts);

// The visible mount whose mount point is the longest whole-component prefix of the
// absolute, normalised path; null when there is none.
const MountEntry* FindHoldingMount(const std::vector<MountEntry>& mounts, std::string_view svPath);

// The visible mount whose mount point is exactly svTarget; null when there is none.
const MountEntry* FindMountAt(const std::vector<MountEntry>& mounts, std::string_view svTarget);

} // namespace kirvo::platform
