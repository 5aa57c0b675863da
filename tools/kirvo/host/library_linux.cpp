/*
 * Loads the library from the given path or by its default name.
 */
#include "library.h"

namespace kirvo_cli {

std::optional<Library> LoadKirvo(const std::optional<std::string>& path, std::string& sError) {
    return kirvo_loader::LoadExports(path.value_or("libkirvo.so.1"), sError);
}

} // namespace kirvo_cli
