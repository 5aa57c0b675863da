/* The wire facts as plain C constants, read by the C++ protocol module and by the
 * kernel-mode torbix.sys alike: one copy of every number both ends of a device call know. */
#ifndef KIRVO_PROTOCOL_WIRE_CODES_H
#define KIRVO_PROTOCOL_WIRE_CODES_H

/* The control device's name: \\.\TORBIX from user mode, \Device\TORBIX in the kernel, the
 * socket TORBIX in the Linux device directory. */
#define KIRVO_CONTROL_DEVICE_NAME "TORBIX"

/* I/O control codes: device type 0x8300, access read|write (3), buffered transfer (0). */
#define KIRVO_DEVICE_TYPE 0x8300u
#define KIRVO_CONTROL_CODE(nFunction) ((KIRVO_DEVICE_TYPE << 16) | (3u << 14) | ((nFunction) << 2))

#define KIRVO_IOCTL_COVER_FOLDER KIRVO_CONTROL_CODE(1u)
#define KIRVO_IOCTL_DEL_FILTER KIRVO_CONTROL_CODE(2u)
#define KIRVO_IOCTL_ADD_KEY KIRVO_CONTROL_CODE(4u)
#define KIRVO_IOCTL_DEL_KEY KIRVO_CONTROL_CODE(5u)
#define KIRVO_IOCTL_DELETE_ALL_KEYS KIRVO_CONTROL_CODE(7u)
#define KIRVO_IOCTL_ACCESS_TEST KIRVO_CONTROL_CODE(11u)
/* torbixd's own, on TORBIX: how far its running conversions are. */
#define KIRVO_IOCTL_CONVERSION_PROGRESS KIRVO_CONTROL_CODE(32u)
/* torbixd's own, on TORBIX: the caller's last refusal, and how a folder's volume is served. */
#define KIRVO_IOCTL_EXPLAIN KIRVO_CONTROL_CODE(33u)
/* torbixd's own, on TORBIX: whether a key is the one held, and how many covers it opens. */
#define KIRVO_IOCTL_KEY_CHECK KIRVO_CONTROL_CODE(34u)

/* Element header: 16-bit little-endian value length, then the tag byte. */
#define KIRVO_ELEMENT_HEADER_BYTES 3

/* Tags of the message vocabulary. */
#define KIRVO_TAG_SEQUENCED 0x00
#define KIRVO_TAG_SPECIFIC_FOLDER 0x01
#define KIRVO_TAG_KEY_HASH 0x10
#define KIRVO_TAG_KEY_DATA 0x11
#define KIRVO_TAG_KEY_REPLACED 0x12
#define KIRVO_TAG_KEY_ADDED 0x13
#define KIRVO_TAG_KEY_DELETED 0x14
#define KIRVO_TAG_FOLDER_NAME 0x15
#define KIRVO_TAG_LEGACY_HASH 0x16
#define KIRVO_TAG_NORMAL_HASH 0x17
#define KIRVO_TAG_ACCESS_HASH 0x18
#define KIRVO_TAG_USER_BLOB 0x19
#define KIRVO_TAG_FOLDER_UNCOVERED 0x1A
#define KIRVO_TAG_FOLDER_CHANGED 0x1B
#define KIRVO_TAG_FOLDER_COVERED 0x1C
#define KIRVO_TAG_ENUMERATION_EOF 0x1D
#define KIRVO_TAG_ENUMERATION_FIRST 0x1E
#define KIRVO_TAG_ENUMERATION_LINK 0x1F
#define KIRVO_TAG_DEFAULT_BLOCKING 0x20
#define KIRVO_TAG_WATCH_DOG_BLOCKING 0x21
#define KIRVO_TAG_SET_GUID_BLOCKING 0x22
#define KIRVO_TAG_GET_GUID_BLOCKING 0x23
#define KIRVO_TAG_ENUMERATE_GUID 0x24
#define KIRVO_TAG_ENUMERATE_GUID_AUTO_ONLY 0x25
#define KIRVO_TAG_COVER_INFO 0x26
#define KIRVO_TAG_FOLDER_NAME_IN_FILE 0x27
#define KIRVO_TAG_END 0x28 /* one past the last named tag */

/* KeyHashRecord: 32-bit little-endian number at 0, kind byte at 32, 36 bytes in all. */
#define KIRVO_KEY_HASH_RECORD_BYTES 36
#define KIRVO_KEY_KIND_OFFSET 32
#define KIRVO_KEY_KIND_DENY 0xFC
#define KIRVO_KEY_KIND_TEMP 0xFD
#define KIRVO_KEY_KIND_NORMAL 0xFE
#define KIRVO_KEY_KIND_NONE 0xFF

#endif
