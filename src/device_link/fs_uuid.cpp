#include "fs_uuid.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string_view>

namespace kirvo::platform {

namespace {

struct DirCloser {
    void operator()(DIR* p) const { closedir(p); }
};

// The block device a source names, looked up below /dev alone: a source is whatever text
// the mount was given, and a user's FUSE mount may name a path on a filesystem whose
// server never answers. 0 when it names none.
dev_t SourceDevice(const std::string& sSource) {
    constexpr std::string_view svDev = "/dev/";
    if (sSource.compare(0, svDev.size(), svDev) != 0) {
        return 0;
    }
    const int nDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (nDev < 0) {
        return 0;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long nSource =
        syscall(SYS_openat2, nDev, sSource.c_str() + svDev.size(), &how, sizeof how);
    close(nDev);
    if (nSource < 0) {
        return 0;
    }
    struct stat info {};
    const bool bBlock = fstat(static_cast<int>(nSource), &info) == 0 && S_ISBLK(info.st_mode);
    close(static_cast<int>(nSource));
    return bBlock ? info.st_rdev : 0;
}

} // namespace

std::optional<std::string> FindFilesystemUuid(const MountEntry& mount) {
    // The source names the device for filesystems whose own device number is anonymous
    // (major 0), as with multi-device ones; the mount's device number covers a source the
    // mount table names by another name (/dev/root).
    const dev_t nSourceDevice = SourceDevice(mount.sSource);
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
        struct stat info {};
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
