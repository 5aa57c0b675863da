// Wire facts shared by the library, the driver stand-ins, kirvo and the tests: I/O control
// codes, tags, the KeyHashRecord layout and the element header. The numbers are those of
// wire_codes.h, which the C driver reads too.
#pragma once

#include "protocol/wire_codes.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kirvo {

inline constexpr const char* kControlDeviceName = KIRVO_CONTROL_DEVICE_NAME;

constexpr std::uint32_t IOCTL_COVER_FOLDER = KIRVO_IOCTL_COVER_FOLDER;
constexpr std::uint32_t IOCTL_DEL_FILTER = KIRVO_IOCTL_DEL_FILTER;
constexpr std::uint32_t IOCTL_ADD_KEY = KIRVO_IOCTL_ADD_KEY;
constexpr std::uint32_t IOCTL_DEL_KEY = KIRVO_IOCTL_DEL_KEY;
constexpr std::uint32_t IOCTL_DELETE_ALL_KEYS = KIRVO_IOCTL_DELETE_ALL_KEYS;
constexpr std::uint32_t IOCTL_ACCESS_TEST = KIRVO_IOCTL_ACCESS_TEST;

// torbixd's own, on TORBIX: how far its running conversions are. The library never sends
// it; kirvo asks it on a connection of its own while a cover or uncover waits. The answer
// is in progress_record.h.
constexpr std::uint32_t IOCTL_CONVERSION_PROGRESS = KIRVO_IOCTL_CONVERSION_PROGRESS;
// torbixd's own, on TORBIX: what it last refused the calling process, and how the volume
// of a folder is served. The library never sends it; kirvo asks it after a refused
// command and for status. The answer is in explanation.h.
constexpr std::uint32_t IOCTL_EXPLAIN = KIRVO_IOCTL_EXPLAIN;
// torbixd's own, on TORBIX: what a key would do if added, changing nothing. Its input is
// that of IOCTL_ADD_KEY. The library never sends it; kirvo add-key asks it before adding.
// The answer is in key_check.h.
constexpr std::uint32_t IOCTL_KEY_CHECK = KIRVO_IOCTL_KEY_CHECK;

static_assert(IOCTL_COVER_FOLDER == 0x8300C004u);
static_assert(IOCTL_DEL_FILTER == 0x8300C008u);
static_assert(IOCTL_ADD_KEY == 0x8300C010u);
static_assert(IOCTL_DEL_KEY == 0x8300C014u);
static_assert(IOCTL_DELETE_ALL_KEYS == 0x8300C01Cu);
static_assert(IOCTL_ACCESS_TEST == 0x8300C02Cu);
static_assert(IOCTL_CONVERSION_PROGRESS == 0x8300C080u);
static_assert(IOCTL_EXPLAIN == 0x8300C084u);
static_assert(IOCTL_KEY_CHECK == 0x8300C088u);

// Reply capacities the library offers.
constexpr std::uint32_t kControlReplyCapacity = 200;
constexpr std::uint32_t kVolumeReplyCapacity = 4096;

// Tags of the message vocabulary.
enum ZYNTag : std::uint8_t {
    ZYNTag_Sequenced = KIRVO_TAG_SEQUENCED,
    ZYNTag_SpecificFolder = KIRVO_TAG_SPECIFIC_FOLDER,
    ZYNTag_KeyHash = KIRVO_TAG_KEY_HASH,
    ZYNTag_KeyData = KIRVO_TAG_KEY_DATA,
    ZYNTag_KeyReplaced = KIRVO_TAG_KEY_REPLACED,
    ZYNTag_KeyAdded = KIRVO_TAG_KEY_ADDED,
    ZYNTag_KeyDeleted = KIRVO_TAG_KEY_DELETED,
    ZYNTag_FolderName = KIRVO_TAG_FOLDER_NAME,
    ZYNTag_LegacyHash = KIRVO_TAG_LEGACY_HASH,
    ZYNTag_NormalHash = KIRVO_TAG_NORMAL_HASH,
    ZYNTag_AccessHash = KIRVO_TAG_ACCESS_HASH,
    ZYNTag_UserBlob = KIRVO_TAG_USER_BLOB,
    ZYNTag_FolderUncovered = KIRVO_TAG_FOLDER_UNCOVERED,
    ZYNTag_FolderChanged = KIRVO_TAG_FOLDER_CHANGED,
    ZYNTag_FolderCovered = KIRVO_TAG_FOLDER_COVERED,
    ZYNTag_EnumerationEOF = KIRVO_TAG_ENUMERATION_EOF,
    ZYNTag_EnumerationFirst = KIRVO_TAG_ENUMERATION_FIRST,
    ZYNTag_EnumerationLink = KIRVO_TAG_ENUMERATION_LINK,
    ZYNTag_DefaultBlocking = KIRVO_TAG_DEFAULT_BLOCKING,
    ZYNTag_WatchDogBlocking = KIRVO_TAG_WATCH_DOG_BLOCKING,
    ZYNTag_SetGuidBlocking = KIRVO_TAG_SET_GUID_BLOCKING,
    ZYNTag_GetGuidBlocking = KIRVO_TAG_GET_GUID_BLOCKING,
    ZYNTag_EnumerateGuid = KIRVO_TAG_ENUMERATE_GUID,
    ZYNTag_EnumerateGuidAutoOnly = KIRVO_TAG_ENUMERATE_GUID_AUTO_ONLY,
    ZYNTag_CoverInfo = KIRVO_TAG_COVER_INFO,
    ZYNTag_FolderNameInFile = KIRVO_TAG_FOLDER_NAME_IN_FILE,
    ZYNTag_End = KIRVO_TAG_END, // one past the last named tag; ends a reply listing
};

// Element header: 16-bit little-endian value length, then the tag byte.
constexpr std::int32_t kElementHeaderBytes = KIRVO_ELEMENT_HEADER_BYTES;
constexpr std::int32_t kMaxValueBytes = 0xFFFF;

// Kind codes of a KeyHashRecord.
enum KeyKind : std::uint8_t {
    KeyKindDeny = KIRVO_KEY_KIND_DENY,
    KeyKindTemp = KIRVO_KEY_KIND_TEMP,
    KeyKindNormal = KIRVO_KEY_KIND_NORMAL,
    KeyKindNone = KIRVO_KEY_KIND_NONE,
};

// Value of ZYNTag_KeyHash, _LegacyHash, _NormalHash and _AccessHash; all fields
// little-endian on the wire, which on every supported target is the memory order.
struct KeyHashRecord {
    std::uint32_t nNumber;
    std::uint8_t reserved[28];
    std::uint8_t nKind;
    std::uint8_t padding[3];
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(KeyHashRecord) == KIRVO_KEY_HASH_RECORD_BYTES);
static_assert(offsetof(KeyHashRecord, nKind) == KIRVO_KEY_KIND_OFFSET);
static_assert(alignof(KeyHashRecord) == 4);

constexpr std::int32_t kKeyHashRecordBytes = sizeof(KeyHashRecord);
constexpr std::int32_t kKindOffset = offsetof(KeyHashRecord, nKind);

} // namespace kirvo
