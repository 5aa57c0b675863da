#include "library.h"

#include <dlfcn.h>

namespace kirvo_cli {
namespace {

template <typename Function>
bool Resolve(void* pModule, const char* pszName, Function& function, std::string& sError) {
    void* pSymbol = ::dlsym(pModule, pszName);
    if (pSymbol == nullptr) {
        sError = std::string("the library has no export ") + pszName;
        return false;
    }
    function = reinterpret_cast<Function>(pSymbol);
    return true;
}

} // namespace

std::optional<Library> LoadLibrary(const std::optional<std::string>& path, std::string& sError) {
    const std::string sName = path.value_or("libkirvo.so.1");
    // Never closed: the library keeps module state for the life of the process.
    void* pModule = ::dlopen(sName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pModule == nullptr) {
        const char* pszWhy = ::dlerror();
        sError = "cannot load " + sName + ": " + (pszWhy != nullptr ? pszWhy : "unknown error");
        return std::nullopt;
    }
    Library library{};
    if (!Resolve(pModule, "AddEncryptionKey", library.AddEncryptionKey, sError) ||
        !Resolve(pModule, "DelKey", library.DelKey, sError) ||
        !Resolve(pModule, "DeleteAllKeys", library.DeleteAllKeys, sError) ||
        !Resolve(pModule, "CoverFolder", library.CoverFolder, sError) ||
        !Resolve(pModule, "CoverFolderWithTags", library.CoverFolderWithTags, sError) ||
        !Resolve(pModule, "DelFilter", library.DelFilter, sError) ||
        !Resolve(pModule, "UnCoverFolder", library.UnCoverFolder, sError) ||
        !Resolve(pModule, "AccessTest", library.AccessTest, sError)) {
        return std::nullopt;
    }
    return library;
}

} // namespace kirvo_cli
