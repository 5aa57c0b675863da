#include "fs_uuid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

namespace kirvo::platform {

namespace {

struct DirCloser {
    void operator()(DIR* p) const { closedir(p); }
};

} // namespace

std::optional<std::string> FindFilesystemUuid(const MountEntry& mount) {
    // The source names the device for filesystems whose own device number is anonymous
    // (major 0), as with multi-device ones; the mount's device number covers a source the
    // mount table names by another name (/dev/root).
    dev_t nSourceDevice = 0;
    struct stat info {};
    if (!mount.sSource.empty() && mount.sSource.front() == '/' &&
        stat(mount.sSource.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
        nSourceDevice = info.st_rdev;
    }
    const dev_t nMountDevice = major(mount.nDevice) != 0 ? mount.nDevice : 0;
    if (nSourceDevice == 0 && nMountDevice == 0) {
        return std::nullopt;
    }
    const std::unique_ptr<DIR, DirCloser> pDir(opendir("/dev/disk/by-uuid"));
    if (!pDir) {
        return std::nullopt;
    }
    // Of several links to one device the least name wins, whatever order they are listed in.
    std::optional<std::string> sUuid;
    while (const dirent* pEntry = readdir(pDir.get())) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        if (fstatat(dirfd(pDir.get()), pEntry->d_name, &info, 0) != 0 || !S_ISBLK(info.st_mode) ||
            (info.st_rdev != nSourceDevice && info.st_rdev != nMountDevice)) {
            continue;
        }
        if (!sUuid || *sUuid > pEntry->d_name) {
            sUuid = pEntry->d_name;
        }
    }
    return sUuid;
}

} // namespace kirvo::platform
