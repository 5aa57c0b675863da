/*
 * Turns a tag message into a list of elements and builds one element by element; the parsed values
 * are views into the caller's bytes, which must outlive the list.
 */
#include "driver/tag_reader.h"

#include "protocol/wire.h"

namespace torbixd {

std::optional<std::vector<Element>> ParseMessage(std::span<const std::uint8_t> bytes) {
    std::vector<Element> elements;
    std::size_t nOffset = 0;
    while (bytes.size() - nOffset >= kirvo::kElementHeaderBytes) {
        // The low byte comes first: 05 01 is 0x0105, a value of 261 bytes.
        const std::size_t nLength = bytes[nOffset] | (std::size_t{bytes[nOffset + 1]} << 8);
        const std::size_t nValue = nOffset + kirvo::kElementHeaderBytes;
        // The loop condition keeps nValue within bytes.size(), so the subtraction cannot wrap, as
        // a sum of offset and length might.
        if (nLength > bytes.size() - nValue) {
            return std::nullopt;
        }
        elements.push_back({bytes[nOffset + 2], bytes.subspan(nValue, nLength)});
        nOffset = nValue + nLength;
    }
    if (nOffset != bytes.size()) {
        return std::nullopt;
    }
    return elements;
}

const Element* FindFirst(const std::vector<Element>& elements, std::uint8_t nTag) {
    for (const Element& element : elements) {
        if (element.nTag == nTag) {
            return &element;
        }
    }
    return nullptr;
}

void AppendElement(std::vector<std::uint8_t>& message, std::uint8_t nTag,
                   std::span<const std::uint8_t> value) {
    message.push_back(static_cast<std::uint8_t>(value.size()));
    message.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    message.push_back(nTag);
    message.insert(message.end(), value.begin(), value.end());
}

} // namespace torbixd
