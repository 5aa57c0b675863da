/*
 * Makes a path absolute and resolves it without throwing: if even the absolute form fails, the
 * caller's text comes back unchanged.
 */
#include "folder_path.h"

#include <filesystem>

namespace kirvo_cli {

std::string ResolvedFolder(const std::string& sPath) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path absolute = fs::absolute(sPath, error);
    if (error) {
        return sPath;
    }
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal().string() : resolved.string();
}

} // namespace kirvo_cli
