// The tag codec: a message is a flat run of elements, each a 16-bit little-endian value
// length L, a tag byte and L bytes. Headers are read the careful way: a header must fit in
// what remains, and a value length is compared with what remains by subtraction. The
// first element with a tag is the one that counts; later ones are never looked at.
#pragma once

#include "protocol/wire.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kirvo {

struct ElementHeader {
    std::int32_t nValueLength;
    std::uint8_t nTag;
    bool bFits; // the value lies wholly inside the message
    std::int32_t Size() const { return nValueLength + kElementHeaderBytes; }
};

// The header at nOffset, or none when fewer than 3 bytes remain there.
std::optional<ElementHeader> ReadElementHeader(const std::uint8_t* pData, std::int32_t nLength,
                                               std::int32_t nOffset);

struct LocatedElement {
    std::int32_t nOffset;
    ElementHeader header;
};

// The first element with the tag, walking until a header does not fit or a value runs past
// the end; the element found may itself run past the end (header.bFits false).
std::optional<LocatedElement> LocateFirst(const std::uint8_t* pData, std::int32_t nLength,
                                          std::uint8_t nTag);

// The value of the first element with the tag, unless that element runs past the end.
std::optional<std::span<const std::uint8_t>> FindValue(std::span<const std::uint8_t> message,
                                                       std::uint8_t nTag);

// Writes an element header for a value of nValueLength (0..kMaxValueBytes) bytes.
void WriteElementHeader(std::uint8_t* pOut, std::uint8_t nTag, std::int32_t nValueLength);

struct Element {
    std::uint8_t nTag;
    std::span<const std::uint8_t> value;
};

// The elements in order, or none when the message is not well formed (an element runs
// past the end, or 1 or 2 bytes are left over).
std::optional<std::vector<Element>> ParseMessage(std::span<const std::uint8_t> bytes);
const Element* FindFirst(const std::vector<Element>& elements, std::uint8_t nTag);

// Typed values: none unless the value has exactly the type's length.
std::optional<std::uint8_t> GetU8(std::span<const std::uint8_t> value);
std::optional<std::uint16_t> GetU16(std::span<const std::uint8_t> value);
std::optional<std::uint32_t> GetU32(std::span<const std::uint8_t> value);
std::optional<KeyHashRecord> GetRecord(std::span<const std::uint8_t> value);
// Any length up to nMost.
std::optional<std::span<const std::uint8_t>> GetBytes(std::span<const std::uint8_t> value,
                                                      std::size_t nMost = kMaxValueBytes);

// Appends one element; a value longer than kMaxValueBytes cannot be an element and is
// refused (false, nothing appended).
bool AppendElement(std::vector<std::uint8_t>& message, std::uint8_t nTag,
                   std::span<const std::uint8_t> value = {});
void AppendU8(std::vector<std::uint8_t>& message, std::uint8_t nTag, std::uint8_t nValue);
void AppendU16(std::vector<std::uint8_t>& message, std::uint8_t nTag, std::uint16_t nValue);
void AppendU32(std::vector<std::uint8_t>& message, std::uint8_t nTag, std::uint32_t nValue);
void AppendRecord(std::vector<std::uint8_t>& message, std::uint8_t nTag,
                  const KeyHashRecord& record);

} // namespace kirvo
