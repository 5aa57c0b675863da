// TagBlob: the growable buffer that holds one tag message while it is built, sent and
// read back. A message is a flat run of elements: 16-bit length L, tag byte, L bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kirvo {

class TagBlob {
public:
    TagBlob() = default;
    // One element (tag, value) in storage of exactly L + 3 bytes. When the value does not
    // fit an element or storage cannot be had, the blob stays empty (Length() == 0).
    TagBlob(std::uint8_t nTag, const void* pValue, std::int32_t nLength);
    ~TagBlob() { Release(); }

    TagBlob(const TagBlob&) = delete;
    TagBlob& operator=(const TagBlob&) = delete;

    // Makes the storage owned and at least n bytes; false, with nothing changed, when
    // storage cannot be had.
    bool Reserve(std::int32_t n);
    // Empties the message into owned storage.
    bool Clear();
    // The value of the first element with this tag, unless that element runs past the end.
    std::optional<std::span<const std::uint8_t>> Find(std::uint8_t nTag) const;
    // Sets the value of a tag: in place when the length is unchanged, else the old element
    // goes and the new one is appended. False, with the message unchanged, when the value
    // cannot be an element (L outside 0..65535, or no bytes for L > 0) or storage fails.
    bool Put(std::uint8_t nTag, const void* pValue, std::int32_t nLength);
    // The message becomes a copy of the device's reply bytes.
    bool AdoptReply(const std::uint8_t* pBytes, std::uint32_t nCount);
    bool IsWellFormed() const;
    void Release();

    // Traces on standard output.
    void Dump() const;
    void ListTags();

    const std::uint8_t* Data() const { return m_pData; }
    std::int32_t Length() const { return m_nLength; }
    std::int32_t Capacity() const { return m_nCapacity; }
    std::int32_t Cursor() const { return m_nCursor; }
    bool IsOwned() const { return m_bOwned; }

private:
    void FreeStorage();

    bool m_bOwned = false;
    std::uint8_t* m_pData = nullptr;
    std::int32_t m_nCapacity = 0;
    std::int32_t m_nLength = 0;
    std::int32_t m_nCursor = 0;
};

// Writes bytes as hex-and-text lines, 48 bytes to a line; reads that fault show "*".
void HexDump(const std::uint8_t* pBytes, std::uint32_t nCount);

} // namespace kirvo
