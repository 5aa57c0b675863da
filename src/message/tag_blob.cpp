/*
 * Holds a message of elements in one buffer, each a 3-byte header of value length and tag followed
 * by the value. Put and AdoptReply change the message, Find and IsWellFormed read it. Storage with
 * m_bOwned set is wiped before it is freed; other storage is left alone, and Reserve moves the
 * message out of it into an owned copy.
 */
#include "tag_blob.h"

#include "protocol/tag_codec.h"
#include "wipe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kirvo {

// On an empty blob the append claims exactly L + 3 bytes: the element's own size.
TagBlob::TagBlob(std::uint8_t nTag, const void* pValue, std::int32_t nLength) {
    Put(nTag, pValue, nLength);
}

// Storage may have held key bytes: it is wiped before it goes back to the heap.
void TagBlob::FreeStorage() {
    if (m_bOwned && m_pData != nullptr) {
        // The whole capacity, since Clear shortens the message without wiping what lay in it.
        WipeBytes(m_pData, static_cast<std::size_t>(m_nCapacity));
        std::free(m_pData);
    }
}

bool TagBlob::Reserve(std::int32_t n) {
    if (n <= m_nCapacity && m_bOwned) {
        return true;
    }
    // Not less than the message, which is copied below, nor less than 1, as malloc(0) may return
    // null and look like a failure.
    const std::int32_t nSize = std::max({n, m_nLength, std::int32_t{1}});
    auto* pData = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(nSize)));
    if (pData == nullptr) {
        return false;
    }
    if (m_nLength > 0) {
        std::memcpy(pData, m_pData, static_cast<std::size_t>(m_nLength));
    }
    // Freed only after the copy, so a failed allocation leaves the blob as it was.
    FreeStorage();
    m_pData = pData;
    m_nCapacity = nSize;
    m_bOwned = true;
    return true;
}

bool TagBlob::Clear() {
    m_nLength = 0;
    return Reserve(m_nCapacity);
}

std::optional<std::span<const std::uint8_t>> TagBlob::Find(std::uint8_t nTag) const {
    return FindValue({m_pData, static_cast<std::size_t>(m_nLength)}, nTag);
}

bool TagBlob::Put(std::uint8_t nTag, const void* pValue, std::int32_t nLength) {
    if (nLength < 0 || nLength > kMaxValueBytes || (pValue == nullptr && nLength > 0)) {
        return false;
    }
    // The first element with this tag, when it lies wholly inside the message.
    std::optional<std::int32_t> nOldOffset;
    std::int32_t nOldSize = 0;
    if (const auto found = LocateFirst(m_pData, m_nLength, nTag); found && found->header.bFits) {
        nOldOffset = found->nOffset;
        nOldSize = found->header.Size();
    }

    const auto* pBytes = static_cast<const std::uint8_t*>(pValue);
    // A value of the same size is overwritten where it stands; otherwise the old element is
    // removed and the new one goes to the end, which changes the order.
    if (nOldOffset && nOldSize == nLength + kElementHeaderBytes) {
        if (nLength > 0) {
            std::memmove(m_pData + *nOldOffset + kElementHeaderBytes, pBytes,
                         static_cast<std::size_t>(nLength));
        }
        return true;
    }

    // Room for the message as it will be, claimed before anything changes.
    const std::int32_t nKept = m_nLength - nOldSize;
    if (nLength + kElementHeaderBytes > std::numeric_limits<std::int32_t>::max() - nKept) {
        return false;
    }
    // For a 20-byte message whose 7-byte element is replaced by a 10-byte value, nKept is 13 and
    // the new length 26.
    const std::int32_t nNewLength = nKept + nLength + kElementHeaderBytes;
    if (nNewLength > m_nCapacity || !m_bOwned) {
        if (!Reserve(nNewLength)) {
            return false;
        }
    }
    if (nOldOffset) {
        std::uint8_t* pOld = m_pData + *nOldOffset;
        std::memmove(pOld, pOld + nOldSize,
                     static_cast<std::size_t>(m_nLength - *nOldOffset - nOldSize));
        m_nLength = nKept;
        // With 7 bytes removed from a message of 20, bytes 13 to 19 still hold old data after the
        // move and are wiped.
        WipeBytes(m_pData + m_nLength, static_cast<std::size_t>(nOldSize));
    }
    std::uint8_t* pEnd = m_pData + m_nLength;
    WriteElementHeader(pEnd, nTag, nLength);
    if (nLength > 0) {
        std::memcpy(pEnd + kElementHeaderBytes, pBytes, static_cast<std::size_t>(nLength));
    }
    m_nLength = nNewLength;
    return true;
}

bool TagBlob::AdoptReply(const std::uint8_t* pBytes, std::uint32_t nCount) {
    if (nCount > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        (pBytes == nullptr && nCount > 0)) {
        return false;
    }
    auto* pCopy = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(nCount, 1)));
    if (pCopy == nullptr) {
        return false;
    }
    if (nCount > 0) {
        std::memcpy(pCopy, pBytes, nCount);
    }
    // The copy is complete by now, so pBytes may lie in the storage being freed.
    FreeStorage();
    m_bOwned = true;
    m_pData = pCopy;
    m_nLength = m_nCapacity = static_cast<std::int32_t>(nCount);
    m_nCursor = 0;
    return true;
}

bool TagBlob::IsWellFormed() const {
    std::int32_t nOffset = 0;
    while (const auto header = ReadElementHeader(m_pData, m_nLength, nOffset)) {
        if (!header->bFits) {
            return false;
        }
        nOffset += header->Size();
    }
    // Leftover bytes too few for a header fail here: after one element of 7 bytes, a message of 9
    // stops at 7. An empty message passes.
    return nOffset == m_nLength;
}

void TagBlob::Release() {
    FreeStorage();
    m_bOwned = false;
    m_pData = nullptr;
    // No storage, no message: a released blob reads as empty, never through null.
    m_nCapacity = m_nLength = m_nCursor = 0;
}

} // namespace kirvo
