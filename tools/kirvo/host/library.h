// The KIRVO library, loaded at run time as any host may load it.
#pragma once

#include "kirvo_loader.h"

#include <optional>
#include <string>

namespace kirvo_cli {

using Library = kirvo_loader::Exports;

// Loads the UTF-8 path when given, else the platform's default: libkirvo.so.1 by the
// usual search, which starts with this program's own run path (the build tree's library,
// or ../lib when installed); KIRVO.dll from this program's own folder on Windows.
// On failure sError says why and the result is empty.
std::optional<Library> LoadKirvo(const std::optional<std::string>& path, std::string& sError);

} // namespace kirvo_cli
