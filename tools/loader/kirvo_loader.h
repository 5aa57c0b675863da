// The eight exports of a KIRVO library loaded at run time, as any host loads them: the one
// loader of the kirvo host and the tests.
#pragma once

#include "kirvo.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kirvo_loader {

struct Exports {
    PFN_AddEncryptionKey AddEncryptionKey;
    PFN_DelKey DelKey;
    PFN_DeleteAllKeys DeleteAllKeys;
    PFN_CoverFolder CoverFolder;
    PFN_CoverFolderWithTags CoverFolderWithTags;
    PFN_DelFilter DelFilter;
    PFN_UnCoverFolder UnCoverFolder;
    PFN_AccessTest AccessTest;
};

// Each export by name through lookUp, which answers null for a name the module lacks.
// On failure sError names the first one missing and the result is empty.
std::optional<Exports> ResolveExports(const std::function<void*(const char*)>& lookUp,
                                      std::string& sError);

// Loads the module (dlopen by name or path, so the run path is searched; LoadLibraryW on
// Windows) and resolves its exports. It is never unloaded: the library keeps module state
// for the life of the process. On failure sError says why ("cannot load NAME: ...").
std::optional<Exports> LoadExports(const std::filesystem::path& module, std::string& sError);

} // namespace kirvo_loader
