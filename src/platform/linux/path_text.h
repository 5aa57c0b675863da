// Paths as text: the absolute, normalised form of a path, worked out without the disk.
#pragma once

#include "win_api.h"

#include <string>
#include <string_view>

namespace kirvo::platform {

// Resolves ".", ".." and repeated separators of an absolute path as text; links are not
// followed and ".." at the root stays there. A trailing separator stays.
std::string NormalizePathText(std::string_view svAbsolute);

// The absolute, normalised UTF-8 form of a UTF-16 path, a relative one joined to the
// current directory. ERROR_SUCCESS, or the error for the caller to report.
DWORD FullPathText(std::u16string_view svPath, std::string& sFull);

} // namespace kirvo::platform
