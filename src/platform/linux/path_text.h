// Paths as text: the absolute, normalised form of a path, worked out without the disk.
#pragma once

#include "win_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kirvo::platform {

// Resolves ".", ".." and repeated separators of an absolute path as text; links are not
// followed and ".." at the root stays there. A trailing separator stays.
std::string NormalizePathText(std::string_view svAbsolute);

// The absolute, normalised UTF-8 form of a UTF-16 path, a relative one joined to the
// current directory. ERROR_SUCCESS, or the error for the caller to report.
DWORD FullPathText(std::u16string_view svPath, std::string& sFull);

// A resolution hands each step the path the step before gave back. The last full path
// this thread made is kept in both forms, so that a later step given that very UTF-16
// text takes its UTF-8 form as it is: such a path is absolute and normalised already, and
// neither conversion nor normalising would change it.
void KeepFullPath(std::u16string_view svWide, std::string_view svNarrow);
// The UTF-8 form of svWide when it is the kept full path, else null.
const std::string* KeptFullPath(std::u16string_view svWide);

// The id of the mount the kept full path was found on, as the kernel told it when the
// path was looked at; forgotten when a full path is kept or made again.
void KeepMountOfKeptPath(std::uint64_t nMountId);
void ForgetMountOfKeptPath();
// That id, when svNarrow is the kept full path and its mount is known.
std::optional<std::uint64_t> KeptMountOf(std::string_view svNarrow);

} // namespace kirvo::platform
