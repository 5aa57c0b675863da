// The mounts this thread sees, and which of them holds a path.
#pragma once

#include <cstdint>

#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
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

// Opens the calling thread's mountinfo, close-on-exec; -1 with errno set on failure.
int OpenMountInfo();

// Reads the mount table with libmount in table order, from the start of an open
// mountinfo. ERROR_SUCCESS, or the error for the caller to report.
std::uint32_t ReadMountTable(int nMountInfo, std::vector<MountEntry>& mounts);
// The same from a mountinfo opened for this one read.
std::uint32_t ReadMountTable(std::vector<MountEntry>& mounts);

// Keeps the mounts a path lookup can reach and that nothing is stacked on: a mount goes
// when a later one shares its place, when one is mounted on its root, or when its place
// lies below another mount on the same parent. Linear in the number of mounts.
std::vector<MountEntry> KeepVisibleMounts(std::vector<MountEntry> mounts);

// Visible mounts by mount point, so that a lookup costs as much as the path is long,
// whatever the number of mounts.
class MountIndex {
public:
    explicit MountIndex(std::vector<MountEntry> visible);
    // The keys point into the entries' text, which must not move.
    MountIndex(const MountIndex&) = delete;
    MountIndex& operator=(const MountIndex&) = delete;

    // The mount whose mount point is the longest whole-component prefix of the absolute,
    // normalised path; null when there is none.
    const MountEntry* FindHolding(std::string_view svPath) const;
    // The mount whose mount point is exactly svTarget, the later in table order if two
    // share it; null when there is none.
    const MountEntry* FindAt(std::string_view svTarget) const;

private:
    std::vector<MountEntry> m_mounts;
    std::unordered_map<std::string_view, const MountEntry*> m_byTarget;
};

} // namespace kirvo::platform
