/*
 * Opens paths below a directory already held, leaving it to the kernel to refuse links and mount
 * crossings during the lookup, and splits a folder's name into parts fit for such opens.
 */
#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace torbixd {

UniqueFd OpenBeneath(int nDir, const std::string& sPath, int nFlags, unsigned nMode) {
    open_how how{};
    how.flags = static_cast<unsigned>(nFlags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = nMode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    for (;;) {
        const long nFd = syscall(SYS_openat2, nDir, sPath.c_str(), &how, sizeof how);
        if (nFd >= 0) {
            return UniqueFd(static_cast<int>(nFd));
        }
        // The kernel asks for a retry when a rename raced the lookup.
        if (errno != EAGAIN && errno != EINTR) {
            return UniqueFd();
        }
    }
}

SplitPath SplitFolder(std::string_view svFolder) {
    // Leading slashes must go, since RESOLVE_BENEATH refuses an absolute path.
    while (!svFolder.empty() && svFolder.front() == '/') {
        svFolder.remove_prefix(1);
    }
    const std::size_t nSlash = svFolder.rfind('/');
    if (nSlash == std::string_view::npos) {
        return {".", std::string(svFolder)};
    }
    // A trailing slash leaves the name empty: "/a/b/" gives "a/b" and "".
    return {std::string(svFolder.substr(0, nSlash)), std::string(svFolder.substr(nSlash + 1))};
}

} // namespace torbixd
