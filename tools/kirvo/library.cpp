/*
 * Fills a Library with function pointers by asking a caller-supplied lookup for each export name.
 * The platform loaders pass in their own symbol lookup, so the list of names is kept here once.
 */
#include "library.h"

namespace kirvo_cli {
namespace {

template <typename Function>
bool Resolve(const std::function<void*(const char*)>& lookUp, const char* pszName,
             Function& function, std::string& sError) {
    void* pSymbol = lookUp(pszName);
    if (pSymbol == nullptr) {
        sError = std::string("the library has no export ") + pszName;
        return false;
    }
    // The cast takes its type from the field passed in; nothing checks it against the symbol
    // found, so name and field must match.
    function = reinterpret_cast<Function>(pSymbol);
    return true;
}

} // namespace

std::optional<Library> ResolveExports(const std::function<void*(const char*)>& lookUp,
                                      std::string& sError) {
    Library library{};
    // The chain stops at the first missing name, so sError names that one and no partly filled
    // Library gets out.
    if (!Resolve(lookUp, "AddEncryptionKey", library.AddEncryptionKey, sError) ||
        !Resolve(lookUp, "DelKey", library.DelKey, sError) ||
        !Resolve(lookUp, "DeleteAllKeys", library.DeleteAllKeys, sError) ||
        !Resolve(lookUp, "CoverFolder", library.CoverFolder, sError) ||
        !Resolve(lookUp, "CoverFolderWithTags", library.CoverFolderWithTags, sError) ||
        !Resolve(lookUp, "DelFilter", library.DelFilter, sError) ||
        !Resolve(lookUp, "UnCoverFolder", library.UnCoverFolder, sError) ||
        !Resolve(lookUp, "AccessTest", library.AccessTest, sError)) {
        return std::nullopt;
    }
    return library;
}

} // namespace kirvo_cli
