/*
 * Builds an Exports table by passing each export name to the caller's lookup function. Loading the
 * module is left to the caller, which must keep it loaded for as long as the pointers are used.
 */
#include "kirvo_loader.h"

namespace kirvo_loader {
namespace {

template <typename Function>
bool Resolve(const std::function<void*(const char*)>& lookUp, const char* pszName,
             Function& function, std::string& sError) {
    void* pSymbol = lookUp(pszName);
    if (pSymbol == nullptr) {
        sError = std::string("the library has no export ") + pszName;
        return false;
    }
    // The target field alone decides the function type, so a name paired with the wrong field
    // would still compile whenever the template accepts it.
    function = reinterpret_cast<Function>(pSymbol);
    return true;
}

} // namespace

std::optional<Exports> ResolveExports(const std::function<void*(const char*)>& lookUp,
                                      std::string& sError) {
    Exports exports{};
    // Lookups run in this order and end at the first failure, whose name is left in sError.
    if (!Resolve(lookUp, "AddEncryptionKey", exports.AddEncryptionKey, sError) ||
        !Resolve(lookUp, "DelKey", exports.DelKey, sError) ||
        !Resolve(lookUp, "DeleteAllKeys", exports.DeleteAllKeys, sError) ||
        !Resolve(lookUp, "CoverFolder", exports.CoverFolder, sError) ||
        !Resolve(lookUp, "CoverFolderWithTags", exports.CoverFolderWithTags, sError) ||
        !Resolve(lookUp, "DelFilter", exports.DelFilter, sError) ||
        !Resolve(lookUp, "UnCoverFolder", exports.UnCoverFolder, sError) ||
        !Resolve(lookUp, "AccessTest", exports.AccessTest, sError)) {
        return std::nullopt;
    }
    return exports;
}

} // namespace kirvo_loader
