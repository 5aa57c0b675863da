/*
 * Mounts a small tmpfs for the demo, unmounts it again and searches what is stored in it.
 * GocryptfsProblem tells beforehand whether the host has what the back end needs; Make then mounts
 * and hands out the object that owns the mount. The mount point string doubles as the mark of
 * ownership: the destructor unmounts only while it is not empty. CoversHold reads the stored
 * files, so the mount must still be in place.
 */
#include "tmpfs_volume.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace kirvo_cli {
namespace {

namespace fs = std::filesystem;

// torbixd runs gocryptfs from its PATH, which it has from the demo.
bool OnPath(const std::string& sName) {
    const char* pszPath = std::getenv("PATH");
    std::istringstream dirs(pszPath != nullptr ? pszPath : "");
    // Empty entries are passed over, and an unset PATH is read as an empty one, which finds
    // nothing.
    for (std::string sDir; std::getline(dirs, sDir, ':');) {
        if (!sDir.empty() && ::access((sDir + "/" + sName).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string GocryptfsProblem() {
    if (::geteuid() != 0) {
        return "not running as root";
    }
    if (!OnPath("gocryptfs")) {
        return "no gocryptfs program on the PATH";
    }
    struct stat status {};
    if (::stat("/dev/fuse", &status) != 0 || !S_ISCHR(status.st_mode)) {
        return "no /dev/fuse";
    }
    return {};
}

std::variant<TmpfsVolume, std::string> TmpfsVolume::Make(const std::string& sMountPoint) {
    if (::mount("kirvo-demo", sMountPoint.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
        return "cannot mount a tmpfs on " + sMountPoint + ": " + std::strerror(errno);
    }
    return TmpfsVolume(sMountPoint);
}

// Emptying the source leaves one object to unmount; otherwise the temporary in Make would detach
// the tmpfs as it is destroyed.
TmpfsVolume::TmpfsVolume(TmpfsVolume&& other) noexcept
    : m_sMountPoint(std::exchange(other.m_sMountPoint, {})) {}

TmpfsVolume::~TmpfsVolume() {
    if (!m_sMountPoint.empty()) {
        // Detached, with its views: a file still open must not keep it mounted.
        ::umount2(m_sMountPoint.c_str(), MNT_DETACH);
    }
}

bool TmpfsVolume::CoversHold(const std::string& sText) const {
    std::error_code error;
    // A covers folder that cannot be opened gives an end iterator, and so false, not an exception.
    for (const auto& entry :
         fs::recursive_directory_iterator(m_sMountPoint + "/.torbixd-covers", error)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string sBytes((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
        if (sBytes.find(sText) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace kirvo_cli
