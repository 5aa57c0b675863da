// The KIRVO library, loaded at run time as any host may load it.
#pragma once

#include "kirvo.h"

#include <optional>
#include <string>

namespace kirvo_cli {

struct Library {
    decltype(&::AddEncryptionKey) AddEncryptionKey;
    decltype(&::DelKey) DelKey;
    decltype(&::DeleteAllKeys) DeleteAllKeys;
    decltype(&::CoverFolder) CoverFolder;
    decltype(&::CoverFolderWithTags) CoverFolderWithTags;
    decltype(&::DelFilter) DelFilter;
    decltype(&::UnCoverFolder) UnCoverFolder;
    decltype(&::AccessTest) AccessTest;
};

// Loads sPath when given, else libkirvo.so.1 by the usual search, which starts with
// this program's own run path (the build tree's library, or ../lib when installed).
// On failure sError says why and the result is empty.
std::optional<Library> LoadLibrary(const std::optional<std::string>& path, std::string& sError);

} // namespace kirvo_cli
