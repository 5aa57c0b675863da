// A directory torbixd may trust with its files: owned by the user it runs as (or root),
// not writable by others (nor by its group, unless bGroupMayWrite), and not a link. Made
// with the given mode when missing.
#pragma once

#include "base/result.h"

#include <string>
#include <sys/types.h>
#include <variant>

namespace torbixd {

// The directory's descriptor, or why it is refused. pszWhat names it for the message.
MessageResult<int> OpenSafeDirectory(const std::string& sPath, mode_t nMode, const char* pszWhat,
                                     bool bGroupMayWrite);

} // namespace torbixd
