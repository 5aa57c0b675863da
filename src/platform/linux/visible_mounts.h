// The calling thread's visible mounts, kept from one call to the next and read again only
// after the kernel reports a change to its mount namespace.
#pragma once

#include "device_link/mount_table.h"
#include "linux/win_api.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kirvo::platform {

// One read of the visible mounts, and the volume names worked out from it so far.
class VisibleMounts {
public:
    explicit VisibleMounts(std::vector<MountEntry> table);

    const MountIndex& Index() const { return m_index; }
    // The \\?\Volume{GUID}\ name of one of this read's mounts, from its filesystem UUID,
    // worked out once. Any mount made or removed starts a new read, so a new mount is
    // never given an old mount's answer.
    const std::u16string& VolumeName(const MountEntry& mount);

private:
    MountIndex m_index;
    std::unordered_map<const MountEntry*, std::u16string> m_names;
};

// Runs fnLook on the calling thread's visible mounts, which no other thread changes
// meanwhile. ERROR_SUCCESS, or the error of reading the mount table.
DWORD LookUpVisibleMounts(const std::function<void(VisibleMounts&)>& fnLook);

} // namespace kirvo::platform
