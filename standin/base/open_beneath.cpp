#include "base/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace torbixd {

UniqueFd OpenDirectoryBeneath(int nBase, std::string_view svRelative) {
    // No O_NOFOLLOW: with O_DIRECTORY it turns a final link into ENOTDIR, which would pass
    // for a missing folder; RESOLVE_NO_SYMLINKS answers ELOOP for every link.
    return OpenBeneath(nBase, svRelative, O_RDONLY | O_DIRECTORY);
}

UniqueFd OpenBeneath(int nBase, std::string_view svRelative, int nFlags, unsigned nMode) {
    const std::string sPath = svRelative.empty() ? std::string(".") : std::string(svRelative);
    open_how how{};
    how.flags = static_cast<unsigned>(nFlags | O_CLOEXEC);
    how.mode = nMode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    long nFd = 0;
    do {
        nFd = ::syscall(SYS_openat2, nBase, sPath.c_str(), &how, sizeof how);
    } while (nFd < 0 && (errno == EINTR || errno == EAGAIN));
    return UniqueFd(static_cast<int>(nFd));
}

SplitFolder SplitFolderName(std::string_view svFolder) {
    if (svFolder == "/" || svFolder.empty()) {
        return {};
    }
    const std::size_t nSlash = svFolder.rfind('/');
    return {std::string(svFolder.substr(1, nSlash == 0 ? 0 : nSlash - 1)),
            std::string(svFolder.substr(nSlash + 1))};
}

} // namespace torbixd
