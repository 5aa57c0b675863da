/*
 * Opens the module with dlopen and has ResolveExports look up each name through dlsym on that
 * handle.
 */
#include "kirvo_loader.h"

#include <dlfcn.h>

namespace kirvo_loader {

std::optional<Exports> LoadExports(const std::filesystem::path& module, std::string& sError) {
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* pModule = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pModule == nullptr) {
        const char* pszWhy = ::dlerror();
        sError = "cannot load " + module.string() + ": " +
                 (pszWhy != nullptr ? pszWhy : "unknown error");
        return std::nullopt;
    }
    return ResolveExports([pModule](const char* pszName) { return ::dlsym(pModule, pszName); },
                          sError);
}

} // namespace kirvo_loader
