#include "kirvo_exports.h"

#include <filesystem>
#include <stdexcept>

namespace kirvo::test {

// Where the shipped library is: the build's own, named by the platform's part.
std::filesystem::path LibraryPath();

const KirvoExports& Kirvo() {
    static const KirvoExports exports = [] {
        std::string sError;
        const auto loaded = kirvo_loader::LoadExports(LibraryPath(), sError);
        if (!loaded) {
            throw std::runtime_error(sError);
        }
        return *loaded;
    }();
    return exports;
}

} // namespace kirvo::test
