// The calling thread's visible mounts, kept from one call to the next and read again only
// after the kernel reports a change to its mount namespace.
#pragma once

#include "device_link/mount_table.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kirvo::platform {

// One read of the visible mounts, and the filesystem UUIDs looked up in it so far.
class VisibleMounts {
public:
    explicit VisibleMounts(std::vector<MountEntry> table);

    const MountIndex& Index() const { return m_index; }
    // FindFilesystemUuid of one of this read's mounts, looked up once. Any mount made or
    // removed starts a new read, so a new mount is never given an old mount's answer.
    const std::optional<std::string>& FilesystemUuid(const MountEntry& mount);

private:
    MountIndex m_index;
    std::unordered_map<const MountEntry*, std::optional<std::string>> m_uuids;
};

// Runs fnLook on the calling thread's visible mounts, which no other thread changes
// meanwhile. ERROR_SUCCESS, or the error of reading the mount table.
DWORD LookUpVisibleMounts(const std::function<void(VisibleMounts&)>& fnLook);

} // namespace kirvo::platform
