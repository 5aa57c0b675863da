// Wire facts shared by the library, the driver stand-in and the tests: I/O control
// codes, tags, the KeyHashRecord layout and the element header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kirvo {

// I/O control codes: device type 0x8300, access read|write (3), buffered transfer.
constexpr std::uint32_t MakeControlCode(std::uint32_t nFunction) {
    return (0x8300u << 16) | (3u << 14) | (nFunction << 2);
}

constexpr std::uint32_t IOCTL_COVER_FOLDER = MakeControlCode(1);
constexpr std::uint32_t IOCTL_DEL_FILTER = MakeControlCode(2);
constexpr std::uint32_t IOCTL_ADD_KEY = MakeControlCode(4);
constexpr std::uint32_t IOCTL_DEL_KEY = MakeControlCode(5);
constexpr std::uint32_t IOCTL_DELETE_ALL_KEYS = MakeControlCode(7);
constexpr std::uint32_t IOCTL_ACCESS_TEST = MakeControlCode(11);

// torbixd's own, on TORBIX: how far its running conversions are. The library never sends
// it; kirvo asks it on a connection of its own while a cover or uncover waits.
constexpr std::uint32_t IOCTL_CONVERSION_PROGRESS = MakeControlCode(32);

static_assert(IOCTL_COVER_FOLDER == 0x8300C004u);
static_assert(IOCTL_DEL_FILTER == 0x8300C008u);
static_assert(IOCTL_ADD_KEY == 0x8300C010u);
static_assert(IOCTL_DEL_KEY == 0x8300C014u);
static_assert(IOCTL_DELETE_ALL_KEYS == 0x8300C01Cu);
static_assert(IOCTL_ACCESS_TEST == 0x8300C02Cu);
static_assert(IOCTL_CONVERSION_PROGRESS == 0x8300C080u);

// The answer to IOCTL_CONVERSION_PROGRESS, little-endian: a u32 count, then per running
// conversion a record of kProgressRecordBytes followed by its folder's absolute path in
// UTF-8: u8 operation (1 cover, 2 uncover), u8 phase (0 measuring, 1 copying, 2 swapping,
// 3 removing the old tree, 4 done), u16 path bytes, u64 entries done, u64 entries in all,
// u64 bytes done, u64 bytes in all.
constexpr std::size_t kProgressRecordBytes = 36;

// Reply capacities the library offers.
constexpr std::uint32_t kControlReplyCapacity = 200;
constexpr std::uint32_t kVolumeReplyCapacity = 4096;

// Tags of the message vocabulary.
enum ZYNTag : std::uint8_t {
    ZYNTag_Sequenced = 0x00,
    ZYNTag_SpecificFolder = 0x01,
    ZYNTag_KeyHash = 0x10,
    ZYNTag_KeyData = 0x11,
    ZYNTag_KeyReplaced = 0x12,
    ZYNTag_KeyAdded = 0x13,
    ZYNTag_KeyDeleted = 0x14,
    ZYNTag_FolderName = 0x15,
    ZYNTag_LegacyHash = 0x16,
    ZYNTag_NormalHash = 0x17,
    ZYNTag_AccessHash = 0x18,
    ZYNTag_UserBlob = 0x19,
    ZYNTag_FolderUncovered = 0x1A,
    ZYNTag_FolderChanged = 0x1B,
    ZYNTag_FolderCovered = 0x1C,
    ZYNTag_EnumerationEOF = 0x1D,
    ZYNTag_EnumerationFirst = 0x1E,
    ZYNTag_EnumerationLink = 0x1F,
    ZYNTag_DefaultBlocking = 0x20,
    ZYNTag_WatchDogBlocking = 0x21,
    ZYNTag_SetGuidBlocking = 0x22,
    ZYNTag_GetGuidBlocking = 0x23,
    ZYNTag_EnumerateGuid = 0x24,
    ZYNTag_EnumerateGuidAutoOnly = 0x25,
    ZYNTag_CoverInfo = 0x26,
    ZYNTag_FolderNameInFile = 0x27,
    ZYNTag_End = 0x28, // one past the last named tag; ends a reply listing
};

// Element header: 16-bit little-endian value length, then the tag byte.
constexpr std::int32_t kElementHeaderBytes = 3;
constexpr std::int32_t kMaxValueBytes = 0xFFFF;

// Kind codes of a KeyHashRecord.
enum KeyKind : std::uint8_t {
    KeyKindDeny = 0xFC,
    KeyKindTemp = 0xFD,
    KeyKindNormal = 0xFE,
    KeyKindNone = 0xFF,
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
static_assert(sizeof(KeyHashRecord) == 36);
static_assert(offsetof(KeyHashRecord, nKind) == 32);
static_assert(alignof(KeyHashRecord) == 4);

constexpr std::int32_t kKeyHashRecordBytes = sizeof(KeyHashRecord);
constexpr std::int32_t kKindOffset = offsetof(KeyHashRecord, nKind);

// AccessTest results that do not come from the driver.
constexpr int ACCESS_TEST_NO_VOLUME = 0xFD;
constexpr int ACCESS_TEST_NO_INFO = 0xFE;
constexpr int ACCESS_TEST_FAILED = 0xFF;

} // namespace kirvo
