// The dump of a request and the tag listing of a reply.
#include "hex_dump.h"
#include "protocol/little_endian.h"
#include "protocol/tag_codec.h"
#include "tag_blob.h"
#include "tag_names.h"
#include "trace.h"

#include <algorithm>
#include <string>

namespace kirvo {
namespace {

// A field the value is too short to hold is shown as this, never read.
constexpr const char* kMissing = "<missing>";

// UTF-16LE text of up to nMax units from the value, stopping at a zero unit, right-aligned
// in nWidth columns as printf's "%*.*S" aligns it.
std::string ValueText(const std::uint8_t* pValue, std::int32_t nValueLength, std::int32_t nMax,
                      std::int32_t nWidth) {
    std::u16string units;
    units.reserve(static_cast<std::size_t>(std::max(std::min(nMax, nValueLength / 2), 0)));
    for (std::int32_t i = 0; i < nMax && nValueLength - 2 * i >= 2; ++i) {
        const auto unit = static_cast<char16_t>(ReadLittle<std::uint16_t>(pValue + 2 * i));
        if (unit == 0) {
            break;
        }
        units += unit;
    }
    const auto nUnits = static_cast<std::int32_t>(units.size());
    return std::string(static_cast<std::size_t>(nWidth > nUnits ? nWidth - nUnits : 0), ' ') +
           TraceText(units);
}

void DumpElement(std::uint8_t nTag, const std::uint8_t* pValue, std::int32_t nLength) {
    const char* pszName = TagName(nTag);
    const auto nCount = static_cast<std::uint32_t>(nLength);
    char szNumber[24];
    switch (nTag) {
    case ZYNTag_Sequenced:
    case ZYNTag_KeyReplaced:
    case ZYNTag_KeyAdded:
    case ZYNTag_KeyDeleted:
    case ZYNTag_FolderUncovered:
    case ZYNTag_FolderChanged:
    case ZYNTag_FolderCovered:
    case ZYNTag_EnumerationEOF:
    case ZYNTag_EnumerationFirst:
    case ZYNTag_EnumerateGuid:
    case ZYNTag_EnumerateGuidAutoOnly:
        TraceJoin({"---------   ", pszName, "\n"});
        return;
    case ZYNTag_KeyHash:
    case ZYNTag_LegacyHash:
    case ZYNTag_NormalHash:
    case ZYNTag_AccessHash:
        TraceJoin({"---------   ", pszName, "  = ",
                   nLength > kKindOffset ? KindLabel(pValue[kKindOffset]) : kMissing, " : \n"});
        HexDumpOfOwn(pValue, nCount);
        return;
    case ZYNTag_KeyData:
        // Key material: its size only, never its bytes.
        TraceJoin({"---------   ", pszName, "  size = 0x",
                   HexText(static_cast<unsigned>(nLength), 2, false, szNumber), "\n"});
        return;
    case ZYNTag_FolderName:
    case ZYNTag_FolderNameInFile:
        TraceJoin({"---------   ", pszName, "  = ",
                   ValueText(pValue, nLength, nLength / 2, nLength / 2), "\n"});
        return;
    case ZYNTag_EnumerationLink:
        if (nLength < 4) {
            Trace("---------   %s  = %s\n", pszName, kMissing);
        } else {
            const auto nLink = ReadLittle<std::uint32_t>(pValue);
            Trace("---------   %s  = %08X\n", pszName, nLink);
        }
        return;
    case ZYNTag_DefaultBlocking:
    case ZYNTag_WatchDogBlocking:
    case ZYNTag_CoverInfo:
        if (nLength < 1) {
            Trace("---------   %s  = %s\n", pszName, kMissing);
        } else {
            Trace("---------   %s  = %X\n", pszName, static_cast<unsigned>(pValue[0]));
        }
        return;
    case ZYNTag_SetGuidBlocking:
    case ZYNTag_GetGuidBlocking: {
        constexpr std::int32_t kGuidUnits = 38;
        const std::string text = ValueText(pValue, nLength, kGuidUnits, kGuidUnits);
        if (nLength > 2 * kGuidUnits) {
            Trace("---------   %s  = %s  = %X\n", pszName, text.c_str(),
                  static_cast<unsigned>(pValue[2 * kGuidUnits]));
        } else {
            Trace("---------   %s  = %s\n", pszName, text.c_str());
        }
        return;
    }
    default: // 0x01-0x0F, the user blob, and every tag past the vocabulary
        TraceJoin({"---------   ", pszName, "    size ", DecimalText(nLength, szNumber), "\n"});
        HexDumpOfOwn(pValue, nCount);
        return;
    }
}

} // namespace

void TagBlob::Dump() const {
    TraceJoin({"---------------------------------\n"});
    // The message lies in the blob's own storage, so it is read as it is: the guarded read
    // is for bytes whose memory the library does not own.
    std::int32_t nOffset = 0;
    while (const auto header = ReadElementHeader(m_pData, m_nLength, nOffset)) {
        if (!header->bFits) {
            Trace("***************   Bad Data  ***********\n");
            break;
        }
        DumpElement(header->nTag, m_pData + nOffset + kElementHeaderBytes, header->nValueLength);
        nOffset += header->Size();
    }
}

void TagBlob::ListTags() {
    m_nCursor = 0;
    while (const auto header = ReadElementHeader(m_pData, m_nLength, m_nCursor)) {
        m_nCursor += header->Size();
        if (!header->bFits || header->nTag == ZYNTag_End) {
            return;
        }
        TraceJoin({"   - tag = ", TagName(header->nTag), "\n"});
    }
}

} // namespace kirvo
