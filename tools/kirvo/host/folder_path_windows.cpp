/*
 * Resolves a path by its text and copies the UTF-8 units into a plain string.
 */
#include "folder_path.h"

#include "host_input.h"

#include <filesystem>

namespace kirvo_cli {

std::string ResolvedFolder(const std::string& sPath) {
    const auto text = std::filesystem::absolute(NativePath(sPath)).lexically_normal().u8string();
    return std::string(text.begin(), text.end());
}

} // namespace kirvo_cli
