#include "kirvo_exports.h"

#include <stdexcept>
#include <string>

namespace kirvo::test {
namespace {

template <class Function>
void Resolve(void* (*pLookup)(void*, const char*), void* pLibrary, const char* pszName,
             Function& function) {
    void* pSymbol = pLookup(pLibrary, pszName);
    if (pSymbol == nullptr) {
        throw std::runtime_error(std::string("export missing: ") + pszName);
    }
    function = reinterpret_cast<Function>(pSymbol);
}

} // namespace

KirvoExports ResolveExports(void* (*pLookup)(void* pLibrary, const char* pszName), void* pLibrary) {
    KirvoExports loaded{};
    Resolve(pLookup, pLibrary, "AddEncryptionKey", loaded.AddEncryptionKey);
    Resolve(pLookup, pLibrary, "DelKey", loaded.DelKey);
    Resolve(pLookup, pLibrary, "DeleteAllKeys", loaded.DeleteAllKeys);
    Resolve(pLookup, pLibrary, "CoverFolder", loaded.CoverFolder);
    Resolve(pLookup, pLibrary, "CoverFolderWithTags", loaded.CoverFolderWithTags);
    Resolve(pLookup, pLibrary, "DelFilter", loaded.DelFilter);
    Resolve(pLookup, pLibrary, "UnCoverFolder", loaded.UnCoverFolder);
    Resolve(pLookup, pLibrary, "AccessTest", loaded.AccessTest);
    return loaded;
}

} // namespace kirvo::test
