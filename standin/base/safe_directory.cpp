/*
 * Makes the directory if need be, opens it without following a link, and then judges owner and
 * mode through the descriptor, so the directory checked is the one handed out even if the path is
 * renamed meanwhile. A directory that was there before is judged but never changed. On success the
 * caller owns the plain descriptor and must close it; a refused one is closed here.
 */
#include "base/safe_directory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torbixd {

MessageResult<int> OpenSafeDirectory(const std::string& sPath, mode_t nMode, const char* pszWhat,
                                     bool bGroupMayWrite) {
    const std::string sName = std::string("the ") + pszWhat + " directory " + sPath;
    const bool bMade = ::mkdir(sPath.c_str(), nMode) == 0;
    // EEXIST says only that the name is taken, by whatever kind of entry; the open below finds out
    // which.
    if (!bMade && errno != EEXIST) {
        return Unexpected("cannot make " + sName + ": " + std::strerror(errno));
    }
    const int nDirectory = ::open(sPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nDirectory < 0) {
        return Unexpected(errno == ELOOP || errno == ENOTDIR
                              ? "refusing " + sName +
                                    ": it is not a directory (a link is not followed)"
                              : "cannot open " + sName + ": " + std::strerror(errno));
    }
    struct stat status {};
    std::string sWhy;
    // The umask may have taken bits from a directory made here; give it its mode.
    if ((bMade && ::fchmod(nDirectory, nMode) != 0) || ::fstat(nDirectory, &status) != 0) {
        sWhy = "cannot set up " + sName + ": " + std::strerror(errno);
    } else if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        sWhy = "refusing " + sName + ": it belongs to uid " + std::to_string(status.st_uid);
    } else if ((status.st_mode & S_IWOTH) != 0) {
        // The sticky bit makes no difference: mode 1777 is refused too.
        sWhy = "refusing " + sName + ": others may write it";
    } else if (!bGroupMayWrite && (status.st_mode & S_IWGRP) != 0) {
        // Also what an ACL lets another user do: the group bits then show its mask.
        sWhy = "refusing " + sName + ": its group may write it";
    } else {
        return nDirectory;
    }
    ::close(nDirectory);
    return Unexpected(sWhy);
}

} // namespace torbixd
