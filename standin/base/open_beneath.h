// Opening what a client names, below a volume's mount point only: no symbolic link is
// followed, and no step leaves the mount, whatever the path holds.
#pragma once

#include "base/unique_fd.h"

#include <string>
#include <string_view>

namespace torbixd {

// The directory svRelative below the directory nBase ("" or "." for nBase itself), opened
// for reading with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV.
// Invalid with errno set on failure: ELOOP for a symbolic link on the way, EXDEV for a step
// into another mount, ENOTDIR when a step is no directory, ENOENT when one is missing.
UniqueFd OpenDirectoryBeneath(int nBase, std::string_view svRelative);
// The same for any entry, with the open flags given (O_CLOEXEC is added) and the mode for
// one that O_CREAT makes. A final link is refused with ELOOP, except with O_PATH and
// O_NOFOLLOW, which open the link itself.
UniqueFd OpenBeneath(int nBase, std::string_view svRelative, int nFlags, unsigned nMode = 0);

// A folder's name below its volume ("/a/b", "/" for the root) as the parent's path
// relative to the volume root ("a", "" for the root) and the last name ("b"; empty for the
// root itself).
struct SplitFolder {
    std::string sParent;
    std::string sName;
};
SplitFolder SplitFolderName(std::string_view svFolder);

} // namespace torbixd
