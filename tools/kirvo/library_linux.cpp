#include "library.h"

#include <dlfcn.h>

namespace kirvo_cli {

std::optional<Library> LoadKirvo(const std::optional<std::string>& path, std::string& sError) {
    const std::string sName = path.value_or("libkirvo.so.1");
    // Never closed: the library keeps module state for the life of the process.
    void* pModule = ::dlopen(sName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pModule == nullptr) {
        const char* pszWhy = ::dlerror();
        sError = "cannot load " + sName + ": " + (pszWhy != nullptr ? pszWhy : "unknown error");
        return std::nullopt;
    }
    return ResolveExports([pModule](const char* pszName) { return ::dlsym(pModule, pszName); },
                          sError);
}

} // namespace kirvo_cli
