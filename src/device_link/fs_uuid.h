// The UUID of a mounted filesystem, as udev publishes it for every user to read.
#pragma once

#include "mount_table.h"

#include <optional>
#include <string>

namespace kirvo::platform {

// The name of the /dev/disk/by-uuid link that leads to the mount's block device; none
// when the mount has no block device, or there is no such link (no udev, as in most
// containers). The device itself is never opened: the answer must not depend on who asks.
std::optional<std::string> FindFilesystemUuid(const MountEntry& mount);

} // namespace kirvo::platform
