/*
 * Takes canonical folder names apart as plain strings, without asking the filesystem.
 */
#include "driver/folder_names.h"

namespace torbixd {

std::string Relative(const std::string& sFolder) {
    return sFolder == "/" ? std::string() : sFolder.substr(1);
}

std::string ParentOf(const std::string& sFolder) {
    const std::size_t nSlash = sFolder.rfind('/');
    return nSlash == 0 ? "/" : sFolder.substr(0, nSlash);
}

bool Within(const std::string& sFolder, const std::string& sAround) {
    // The root needs a case of its own: "/" with a slash added is "//", which begins no canonical
    // name.
    return sFolder == sAround || sAround == "/" || sFolder.rfind(sAround + "/", 0) == 0;
}

} // namespace torbixd
