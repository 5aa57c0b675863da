// The KIRVO library, loaded at run time as any host may load it.
#pragma once

#include "kirvo.h"

#include <functional>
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

// Loads the UTF-8 path when given, else the platform's default: libkirvo.so.1 by the
// usual search, which starts with this program's own run path (the build tree's library,
// or ../lib when installed); KIRVO.dll from this program's own folder on Windows.
// On failure sError says why and the result is empty.
std::optional<Library> LoadKirvo(const std::optional<std::string>& path, std::string& sError);

// The eight exports, each looked up by name in a loaded module (null when missing).
std::optional<Library> ResolveExports(const std::function<void*(const char*)>& lookUp,
                                      std::string& sError);

} // namespace kirvo_cli
