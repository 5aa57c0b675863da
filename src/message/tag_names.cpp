/*
 * Turns tag and key-kind bytes into fixed strings for the traces. Both lookups return pointers to
 * constants, so a caller frees nothing, and an unknown byte gets a placeholder instead of an
 * error.
 */
#include "tag_names.h"

#include "protocol/wire.h"

namespace kirvo {
namespace {

// Indexed directly by tag value, so the row order must match the enum and unnamed values keep a
// row. A missing row would shift later names and leave a null pointer at the end.
constexpr const char* kTagNames[ZYNTag_End] = {
    "00:ZYNTag_Sequenced",
    "01:ZYNTag_SpecificFolder",
    "02:",
    "03:",
    "04:",
    "05:",
    "06:",
    "07:",
    "08:",
    "09:",
    "0A:",
    "0B:",
    "0C:",
    "0D:",
    "0E:",
    "0F:",
    "10:ZYNTag_KeyHash",
    "11:ZYNTag_KeyData",
    "12:ZYNTag_KeyReplaced",
    "13:ZYNTag_KeyAdded",
    "14:ZYNTag_KeyDeleted",
    "15:ZYNTag_FolderName",
    "16:ZYNTag_LegacyHash",
    "17:ZYNTag_NormalHash",
    "18:ZYNTag_AccessHash",
    "19:ZYNTag_UserBlob",
    "1A:ZYNTag_FolderUncovered",
    "1B:ZYNTag_FolderChanged",
    "1C:ZYNTag_FolderCovered",
    "1D:ZYNTag_EnumerationEOF",
    "1E:ZYNTag_EnumerationFirst",
    "1F:ZYNTag_EnumerationLink",
    "20:ZYNTag_DefaultBlocking",
    "21:ZYNTag_WatchDogBlocking",
    "22:ZYNTag_SetGuidBlocking",
    "23:ZYNTag_GetGuidBlocking",
    "24:ZYNTag_EnumerateGuid",
    "25:ZYNTag_EnumerateGuidAutoOnly",
    "26:ZYNTag_CoverInfo",
    "27:ZYNTag_FolderNameInFile",
};

} // namespace

const char* TagName(std::uint8_t nTag) {
    // 0x27 reads the last row; 0x28 and above never index the table.
    return nTag < ZYNTag_End ? kTagNames[nTag] : kBadTagName;
}

const char* KindLabel(std::uint8_t nKind) {
    switch (nKind) {
    case KeyKindDeny:
        return "<deny  >";
    case KeyKindTemp:
        return "<temp  >";
    case KeyKindNormal:
        return "<normal>";
    case KeyKindNone:
        return "<no key>";
    default:
        return "<?\?\?\?\?\?>"; // escaped: not a trigraph
    }
}

} // namespace kirvo
