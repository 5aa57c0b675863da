// Opening names below a directory without following a symbolic link and without
// leaving its mount, whatever another user has planted on the way.
#pragma once

#include "unique_fd.h"

#include <string>
#include <string_view>

namespace torbixd {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV. nFlags gets
// O_NOFOLLOW and O_CLOEXEC added. Not open (errno set) on failure.
UniqueFd OpenBeneath(int nDir, const std::string& sPath, int nFlags, unsigned nMode = 0);

// "/a/b/c" as "a/b" and "c"; "/c" as "." and "c".
struct SplitPath {
    std::string sParent;
    std::string sName;
};
SplitPath SplitFolder(std::string_view svFolder);

} // namespace torbixd
