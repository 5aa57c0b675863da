#include "kirvo_exports.h"

#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace kirvo::test {
namespace {

template <class Function> void Resolve(void* pLibrary, const char* pszName, Function& function) {
    void* pSymbol = ::dlsym(pLibrary, pszName);
    if (pSymbol == nullptr) {
        throw std::runtime_error(std::string("export missing: ") + pszName);
    }
    function = reinterpret_cast<Function>(pSymbol);
}

} // namespace

const KirvoExports& Kirvo() {
    static const KirvoExports exports = [] {
        void* pLibrary = ::dlopen(KIRVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) {
            throw std::runtime_error(std::string("cannot load the library: ") + ::dlerror());
        }
        KirvoExports loaded{};
        Resolve(pLibrary, "AddEncryptionKey", loaded.AddEncryptionKey);
        Resolve(pLibrary, "DelKey", loaded.DelKey);
        Resolve(pLibrary, "DeleteAllKeys", loaded.DeleteAllKeys);
        Resolve(pLibrary, "CoverFolder", loaded.CoverFolder);
        Resolve(pLibrary, "CoverFolderWithTags", loaded.CoverFolderWithTags);
        Resolve(pLibrary, "DelFilter", loaded.DelFilter);
        Resolve(pLibrary, "UnCoverFolder", loaded.UnCoverFolder);
        Resolve(pLibrary, "AccessTest", loaded.AccessTest);
        return loaded;
    }();
    return exports;
}

} // namespace kirvo::test
