// Tag messages as torbixd reads and writes them: a flat run of elements, each a 16-bit
// little-endian value length, a tag byte and the value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace torbixd {

struct Element {
    std::uint8_t nTag;
    std::span<const std::uint8_t> value;
};

// The elements in order, or none when the message is not well formed (an element runs
// past the end, or 1 or 2 bytes are left over).
std::optional<std::vector<Element>> ParseMessage(std::span<const std::uint8_t> bytes);

// The first element with the tag: later ones are never looked at, as in the library.
const Element* FindFirst(const std::vector<Element>& elements, std::uint8_t nTag);

void AppendElement(std::vector<std::uint8_t>& message, std::uint8_t nTag,
                   std::span<const std::uint8_t> value = {});

} // namespace torbixd
