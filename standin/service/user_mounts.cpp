#include "service/user_mounts.h"

#include <libmount.h>
#include <string_view>

namespace torbixd {

bool CanHoldUserFolders(const kirvo::platform::MountEntry& mount) {
    // The kernel's trees hold no users' folders, whatever is mounted in them (a tmpfs at
    // /sys/fs/cgroup, say).
    for (const std::string_view svKernel : {"/proc", "/sys"}) {
        if (mount.sTarget.rfind(svKernel, 0) == 0 &&
            (mount.sTarget.size() == svKernel.size() || mount.sTarget[svKernel.size()] == '/')) {
            return false;
        }
    }
    const char* pszType = mount.sFsType.c_str();
    if (mount.sFsType == "tmpfs" || ::mnt_fstype_is_netfs(pszType) != 0) {
        return true;
    }
    // libmount's list of file systems with no device of their own: proc, sysfs, cgroup,
    // devtmpfs, overlay and the rest.
    return ::mnt_fstype_is_pseudofs(pszType) == 0 && mount.sSource.rfind("/dev/", 0) == 0;
}

} // namespace torbixd
