// Which mounts torbixd attaches when no --volume names them: those that can hold users'
// folders, never the kernel's own file systems (proc, sysfs, cgroup and the like).
#pragma once

#include "device_link/mount_table.h"

namespace torbixd {

// A file system on a block device, a network file system, or tmpfs, mounted outside /proc
// and /sys.
bool CanHoldUserFolders(const kirvo::platform::MountEntry& mount);

} // namespace torbixd
