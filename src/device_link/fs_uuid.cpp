#include "fs_uuid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace kirvo::platform {

namespace {

struct DirCloser {
    void operator()(DIR* p) const { closedir(p); }
};

// The block device a source names, looked up below /dev alone: a source is whatever text
// the mount was given, and a user's FUSE mount may name a path on a filesystem whose
// server never answers. Links are followed only while they stay below /dev (as udev's
// relative ones do); an absolute link, which /dev/fd's is, ends the lookup. The walk is by
// hand rather than by openat2, so that it gives the same answer on every kernel and under
// tools that do not know that call. 0 when it names none.
dev_t SourceDevice(const std::string& sSource) {
    constexpr std::string_view svDev = "/dev/";
    if (sSource.compare(0, svDev.size(), svDev) != 0) {
        return 0;
    }
    const int nDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (nDev < 0) {
        return 0;
    }
    // Components still to walk, the next last; the path walked so far, below /dev.
    std::vector<std::string> pending;
    const auto pushPath = [&pending](std::string_view svPath) {
        std::vector<std::string> parts;
        std::size_t nStart = 0;
        while (nStart <= svPath.size()) {
            const std::size_t nSlash = std::min(svPath.find('/', nStart), svPath.size());
            parts.emplace_back(svPath.substr(nStart, nSlash - nStart));
            nStart = nSlash + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    pushPath(std::string_view(sSource).substr(svDev.size()));
    std::string sWalked;
    int nLinks = 0;
    struct stat info {};
    bool bFound = true;
    while (bFound && !pending.empty()) {
        const std::string sPart = std::move(pending.back());
        pending.pop_back();
        if (sPart.empty() || sPart == ".") {
            continue;
        }
        if (sPart == "..") {
            const std::size_t nSlash = sWalked.rfind('/');
            bFound = !sWalked.empty();
            sWalked.erase(nSlash == std::string::npos ? 0 : nSlash);
            continue;
        }
        const std::string sNext = sWalked.empty() ? sPart : sWalked + "/" + sPart;
        if (fstatat(nDev, sNext.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            bFound = false;
        } else if (S_ISLNK(info.st_mode)) {
            char target[256];
            const ssize_t nTarget = readlinkat(nDev, sNext.c_str(), target, sizeof target);
            bFound = nTarget > 0 && static_cast<std::size_t>(nTarget) < sizeof target &&
                     target[0] != '/' && ++nLinks <= 40;
            if (bFound) {
                pushPath(std::string_view(target, static_cast<std::size_t>(nTarget)));
            }
        } else {
            sWalked = sNext;
        }
    }
    const bool bBlock = bFound && !sWalked.empty() &&
                        fstatat(nDev, sWalked.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISBLK(info.st_mode);
    close(nDev);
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
