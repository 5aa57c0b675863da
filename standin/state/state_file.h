// A small file of the state directory, replaced whole: written to "<name>.new", flushed,
// renamed over the old one and the directory flushed, so that a crash leaves the old text
// or the new, never a part. Opened relative to the directory, never through a link.
#pragma once

#include "base/result.h"

#include <optional>
#include <string>

namespace torbixd {

// The file's text; none when there is no such file.
MessageResult<std::optional<std::string>> ReadStateFile(int nDirectory, const std::string& sName);
MessageResult<void> ReplaceStateFile(int nDirectory, const std::string& sName,
                                     const std::string& sText);

} // namespace torbixd
