// The covers of one volume: folder (canonical, "/" for the root) to the key that covers
// it and the caller's blob. A cover holds for the folder's whole subtree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torbixd {

struct Cover {
    std::uint32_t nKey;
    std::vector<std::uint8_t> blob;
    bool operator==(const Cover&) const = default;
};

using CoverMap = std::map<std::string, Cover>;

// One change: the folder gets this cover, or (none) loses its own.
struct CoverChange {
    std::string sFolder;
    std::optional<Cover> cover;
};

// Applying a change twice, or over a later state, leaves what applying it once did, so
// a change log may be replayed over a snapshot that already holds some of its changes.
void Apply(CoverMap& covers, CoverChange change);

// The cover that governs the folder: its own, else its nearest covered ancestor's.
const Cover* GoverningCover(const CoverMap& covers, const std::string& sFolder);

} // namespace torbixd
