// Print names of tags and labels of key kinds, as the traces show them.
#pragma once

#include <cstdint>

namespace kirvo {

inline constexpr const char* kBadTagName = "ZYNTag=<bad value>";

// The print name of a tag up to 0x27, else kBadTagName.
const char* TagName(std::uint8_t nTag);
// "<normal>", "<no key>", ... eight characters wide, "<??????>" for unknown kinds.
const char* KindLabel(std::uint8_t nKind);

} // namespace kirvo
