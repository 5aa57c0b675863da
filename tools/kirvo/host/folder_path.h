// The one way kirvo resolves a folder's path before it asks about it: its checks of a
// refusal and its progress watcher name the same folder the same way.
#pragma once

#include <string>

namespace kirvo_cli {

// The UTF-8 path made absolute. On Linux its symbolic links are followed as far as it
// exists (a folder being uncovered may be gone), as torbixd names the folders it
// converts; the rest, and any path that cannot be resolved, is normalised by its text.
// On Windows by its text alone, as the library resolves it.
std::string ResolvedFolder(const std::string& sPath);

} // namespace kirvo_cli
