/*
 * Reads and writes messages made of elements, whose header starts with a 16-bit little-endian
 * value length and a tag byte. LocateFirst and FindValue walk the raw bytes and stop at the tag
 * they seek, whatever follows it, while ParseMessage refuses a message that is malformed anywhere.
 * The Get functions then check a value's size and read it, and the Append functions add elements
 * at the end of a message. FindValue returns a view, so the caller's bytes must outlive it.
 */
#include "protocol/tag_codec.h"

#include "protocol/little_endian.h"

#include <cstring>

namespace kirvo {
namespace {

// The size must match exactly: a two-byte value is not widened to a 32-bit number but gives none.
template <std::unsigned_integral T> std::optional<T> GetExact(std::span<const std::uint8_t> value) {
    if (value.size() != sizeof(T)) {
        return std::nullopt;
    }
    return ReadLittle<T>(value.data());
}

template <std::unsigned_integral T>
void AppendExact(std::vector<std::uint8_t>& message, std::uint8_t nTag, T nValue) {
    std::uint8_t bytes[sizeof(T)];
    WriteLittle(bytes, nValue);
    AppendElement(message, nTag, bytes);
}

} // namespace

std::optional<ElementHeader> ReadElementHeader(const std::uint8_t* pData, std::int32_t nLength,
                                               std::int32_t nOffset) {
    // The sign is tested first because subtracting a negative offset from a large length could
    // overflow.
    if (nOffset < 0 || nLength - nOffset < kElementHeaderBytes) {
        return std::nullopt;
    }
    const std::uint8_t* pHeader = pData + nOffset;
    const std::int32_t nValueLength = ReadLittle<std::uint16_t>(pHeader);
    const std::int32_t nRemaining = nLength - nOffset - kElementHeaderBytes;
    // A value that runs past the end still yields its header, with bFits false, so callers can
    // tell it from a missing header.
    return ElementHeader{nValueLength, pHeader[2], nValueLength <= nRemaining};
}

std::optional<LocatedElement> LocateFirst(const std::uint8_t* pData, std::int32_t nLength,
                                          std::uint8_t nTag) {
    std::int32_t nOffset = 0;
    while (const auto header = ReadElementHeader(pData, nLength, nOffset)) {
        // The tag is compared before bFits, so an element that is cut short is still located;
        // FindValue is the one that refuses it.
        if (header->nTag == nTag) {
            return LocatedElement{nOffset, *header};
        }
        if (!header->bFits) {
            return std::nullopt;
        }
        nOffset += header->Size();
    }
    return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> FindValue(std::span<const std::uint8_t> message,
                                                       std::uint8_t nTag) {
    // Offsets are signed 32-bit numbers, so the message's size has to fit in one.
    const auto nLength = static_cast<std::int32_t>(message.size());
    const auto found = LocateFirst(message.data(), nLength, nTag);
    if (!found || !found->header.bFits) {
        return std::nullopt;
    }
    // An element without a value gives an empty span, which differs from none.
    return message.subspan(static_cast<std::size_t>(found->nOffset + kElementHeaderBytes),
                           static_cast<std::size_t>(found->header.nValueLength));
}

// nValueLength must lie between 0 and 65535: the cast keeps the low 16 bits, so 65536 would be
// written as 0.
void WriteElementHeader(std::uint8_t* pOut, std::uint8_t nTag, std::int32_t nValueLength) {
    WriteLittle(pOut, static_cast<std::uint16_t>(nValueLength));
    pOut[2] = nTag;
}

std::optional<std::vector<Element>> ParseMessage(std::span<const std::uint8_t> bytes) {
    std::vector<Element> elements;
    std::size_t nOffset = 0;
    while (bytes.size() - nOffset >= kElementHeaderBytes) {
        const std::size_t nLength = ReadLittle<std::uint16_t>(bytes.data() + nOffset);
        const std::size_t nValue = nOffset + kElementHeaderBytes;
        // The loop condition proved that the header fits, so nValue is at most the size and the
        // subtraction cannot wrap around.
        if (nLength > bytes.size() - nValue) {
            return std::nullopt;
        }
        elements.push_back({bytes[nOffset + 2], bytes.subspan(nValue, nLength)});
        nOffset = nValue + nLength;
    }
    // A tail too short for another header spoils the whole message, while an empty message gives
    // an empty list.
    if (nOffset != bytes.size()) {
        return std::nullopt;
    }
    return elements;
}

// With repeated tags the first one wins. The pointer leads into the vector and must not be used
// after that changes or is gone.
const Element* FindFirst(const std::vector<Element>& elements, std::uint8_t nTag) {
    for (const Element& element : elements) {
        if (element.nTag == nTag) {
            return &element;
        }
    }
    return nullptr;
}

std::optional<std::uint8_t> GetU8(std::span<const std::uint8_t> value) {
    return GetExact<std::uint8_t>(value);
}

std::optional<std::uint16_t> GetU16(std::span<const std::uint8_t> value) {
    return GetExact<std::uint16_t>(value);
}

std::optional<std::uint32_t> GetU32(std::span<const std::uint8_t> value) {
    return GetExact<std::uint32_t>(value);
}

std::optional<KeyHashRecord> GetRecord(std::span<const std::uint8_t> value) {
    if (value.size() != sizeof(KeyHashRecord)) {
        return std::nullopt;
    }
    KeyHashRecord record;
    // The bytes are copied because the value may start at an address unfit for the struct. No byte
    // order is converted, so the struct's layout in memory is the wire format.
    std::memcpy(&record, value.data(), sizeof record);
    return record;
}

std::optional<std::span<const std::uint8_t>> GetBytes(std::span<const std::uint8_t> value,
                                                      std::size_t nMost) {
    if (value.size() > nMost) {
        return std::nullopt;
    }
    return value;
}

bool AppendElement(std::vector<std::uint8_t>& message, std::uint8_t nTag,
                   std::span<const std::uint8_t> value) {
    // The size is tested before anything is inserted, so a refused value leaves the message as it
    // was.
    if (value.size() > static_cast<std::size_t>(kMaxValueBytes)) {
        return false;
    }
    std::uint8_t header[kElementHeaderBytes];
    WriteElementHeader(header, nTag, static_cast<std::int32_t>(value.size()));
    message.insert(message.end(), header, header + kElementHeaderBytes);
    // The value must not be a view into the message itself, since growing the vector could leave
    // it dangling.
    message.insert(message.end(), value.begin(), value.end());
    return true;
}

void AppendU8(std::vector<std::uint8_t>& message, std::uint8_t nTag, std::uint8_t nValue) {
    AppendExact(message, nTag, nValue);
}

void AppendU16(std::vector<std::uint8_t>& message, std::uint8_t nTag, std::uint16_t nValue) {
    AppendExact(message, nTag, nValue);
}

void AppendU32(std::vector<std::uint8_t>& message, std::uint8_t nTag, std::uint32_t nValue) {
    AppendExact(message, nTag, nValue);
}

void AppendRecord(std::vector<std::uint8_t>& message, std::uint8_t nTag,
                  const KeyHashRecord& record) {
    std::uint8_t bytes[sizeof record];
    std::memcpy(bytes, &record, sizeof record);
    AppendElement(message, nTag, bytes);
}

} // namespace kirvo
