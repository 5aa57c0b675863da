/*
 * Finds the cover that governs a folder and applies single changes to a volume's map.
 */
#include "state/covers.h"

namespace torbixd {

const Cover* GoverningCover(const CoverMap& covers, const std::string& sFolder) {
    std::string sPath = sFolder;
    for (;;) {
        if (const auto found = covers.find(sPath); found != covers.end()) {
            return &found->second;
        }
        if (sPath == "/") {
            return nullptr;
        }
        const std::size_t nSlash = sPath.rfind('/');
        // "/a/b" is cut to "/a", then to "/": a slash at index 0 is kept, so the root is tried
        // last.
        sPath.resize(nSlash == 0 ? 1 : nSlash);
    }
}

void Apply(CoverMap& covers, CoverChange change) {
    if (change.cover) {
        covers.insert_or_assign(std::move(change.sFolder), std::move(*change.cover));
    } else {
        covers.erase(change.sFolder);
    }
}

} // namespace torbixd
