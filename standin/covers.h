// The covers of one volume: folder (canonical, "/" for the root) to the key that covers
// it and the caller's blob. A cover holds for the folder's whole subtree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace torbixd {

struct Cover {
    std::uint32_t nKey;
    std::vector<std::uint8_t> blob;
    bool operator==(const Cover&) const = default;
};

using CoverMap = std::map<std::string, Cover>;

// The cover that governs the folder: its own, else its nearest covered ancestor's.
const Cover* GoverningCover(const CoverMap& covers, const std::string& sFolder);

} // namespace torbixd
