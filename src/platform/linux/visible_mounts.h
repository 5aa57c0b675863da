// The calling thread's visible mounts, kept from one call to the next and read again only
// after the kernel reports a change to the kept table's namespace, or when the caller is
// in another namespace than the table.
#pragma once

#include "device_link/mount_table.h"
#include "linux/win_api.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
    // Whether the read listed the mount with this id, hidden or not.
    bool Lists(std::uint64_t nMountId) const { return m_ids.count(nMountId) != 0; }

private:
    std::unordered_set<std::uint64_t> m_ids;
    MountIndex m_index;
    std::unordered_map<const MountEntry*, std::u16string> m_names;
};

// Runs fnLook on the calling thread's visible mounts, which no other thread changes
// meanwhile. nPathMount is the id of the mount a path of the caller's was just found on,
// when known: mount ids are unique among the mounts of all namespaces, so a table that
// does not list it is another namespace's, or older than the mount. Without it the
// caller's namespace is asked. ERROR_SUCCESS, or the error of reading the mount table.
DWORD LookUpVisibleMounts(std::optional<std::uint64_t> nPathMount,
                          const std::function<void(VisibleMounts&)>& fnLook);

} // namespace kirvo::platform
