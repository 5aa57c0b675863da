// The reply path: any bytes taken as a device's reply, then everything the library does
// with one: the well-formed check, the tag listing, the dump and AccessTest's lookup of
// the first ZYNTag_CoverInfo element.
#include "check.h"
#include "tag_blob.h"
#include "protocol/wire.h"

#include <cstring>
#include <optional>
#include <span>

using kirvo::fuzz::Expect;

namespace {

// The value of the first element with this tag, found by the plainest walk.
std::optional<std::span<const std::uint8_t>> FirstValue(const std::uint8_t* pBytes,
                                                        std::size_t nSize, std::uint8_t nTag) {
    for (std::size_t nOffset = 0; nSize - nOffset >= 3;) {
        const std::size_t nLength = pBytes[nOffset] | (pBytes[nOffset + 1] << 8);
        const bool bFits = nLength <= nSize - nOffset - 3;
        if (pBytes[nOffset + 2] == nTag) {
            return bFits ? std::optional(std::span(pBytes + nOffset + 3, nLength)) : std::nullopt;
        }
        if (!bFits) {
            break;
        }
        nOffset += 3 + nLength;
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kirvo::fuzz::SilenceTrace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize > static_cast<std::size_t>(INT32_MAX)) {
        return 0;
    }
    // The reply replaces the request in the same blob, as in every command.
    kirvo::TagBlob blob;
    const std::uint8_t request[] = {'a', 0, 'b', 0};
    Expect(blob.Clear() && blob.Put(kirvo::ZYNTag_FolderName, request, sizeof request),
           "request built");
    Expect(blob.AdoptReply(pData, static_cast<std::uint32_t>(nSize)), "reply adopted");
    Expect(blob.Length() == static_cast<std::int32_t>(nSize) && blob.Cursor() == 0, "reply length");
    Expect(nSize == 0 || std::memcmp(blob.Data(), pData, nSize) == 0, "reply bytes");

    Expect(blob.IsWellFormed() == kirvo::fuzz::WalksToTheEnd(pData, nSize), "well-formed walk");
    blob.ListTags();
    blob.Dump();

    const auto coverInfo = blob.Find(kirvo::ZYNTag_CoverInfo);
    const auto expected = FirstValue(pData, nSize, kirvo::ZYNTag_CoverInfo);
    Expect(coverInfo.has_value() == expected.has_value(), "cover info found or not");
    if (coverInfo) {
        Expect(coverInfo->size() == expected->size() &&
                   coverInfo->data() - blob.Data() == expected->data() - pData,
               "cover info value");
    }
    return 0;
}
