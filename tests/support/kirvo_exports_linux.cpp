#include "kirvo_exports.h"

#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace kirvo::test {

const KirvoExports& Kirvo() {
    static const KirvoExports exports = [] {
        void* pLibrary = ::dlopen(KIRVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) {
            throw std::runtime_error(std::string("cannot load the library: ") + ::dlerror());
        }
        return ResolveExports(::dlsym, pLibrary);
    }();
    return exports;
}

} // namespace kirvo::test
