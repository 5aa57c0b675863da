/* The wire facts the control device needs, in C for the kernel build. They repeat those
 * of src/message/wire.h, which is C++; tests/host_windows/driver_wire_test.cpp checks
 * that both say the same. */
#pragma once

#define TORBIX_DEVICE_TYPE 0x8300u

/* Device type 0x8300, access read|write, buffered transfer. */
#define TORBIX_CONTROL_CODE(nFunction)                                                             \
    CTL_CODE(TORBIX_DEVICE_TYPE, (nFunction), METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

#define IOCTL_ADD_KEY TORBIX_CONTROL_CODE(4)
#define IOCTL_DEL_KEY TORBIX_CONTROL_CODE(5)
#define IOCTL_DELETE_ALL_KEYS TORBIX_CONTROL_CODE(7)

/* Element header: 16-bit little-endian value length, then the tag byte. */
#define TORBIX_HEADER_BYTES 3

#define ZYNTag_KeyHash 0x10
#define ZYNTag_KeyData 0x11
#define ZYNTag_KeyReplaced 0x12
#define ZYNTag_KeyAdded 0x13
#define ZYNTag_KeyDeleted 0x14

/* KeyHashRecord: 32-bit little-endian number at 0, kind byte at 32, 36 bytes in all. */
#define TORBIX_RECORD_BYTES 36
#define TORBIX_KIND_OFFSET 32
#define KeyKindNormal 0xFE
