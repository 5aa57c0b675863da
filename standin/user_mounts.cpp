#include "user_mounts.h"

#include <libmount.h>

namespace torbixd {

bool CanHoldUserFolders(const kirvo::platform::MountEntry& mount) {
    const char* pszType = mount.sFsType.c_str();
    if (mount.sFsType == "tmpfs" || ::mnt_fstype_is_netfs(pszType) != 0) {
        return true;
    }
    // libmount's list of file systems with no device of their own: proc, sysfs, cgroup,
    // devtmpfs, overlay and the rest.
    return ::mnt_fstype_is_pseudofs(pszType) == 0 && mount.sSource.rfind("/dev/", 0) == 0;
}

} // namespace torbixd
