/*
 * Exposes the driver header's constants to C++ tests; the initializers are positional, so their
 * order must follow the members of TorbixWireValues.
 */
#include "driver_wire_values.h"

#include <windows.h>
#include <winioctl.h>

#include "torbix_wire.h"

const struct TorbixWireValues g_torbixWire = {
    IOCTL_ADD_KEY,       IOCTL_DEL_KEY,     IOCTL_DELETE_ALL_KEYS, TORBIX_DEVICE_TYPE,
    TORBIX_HEADER_BYTES, ZYNTag_KeyHash,    ZYNTag_KeyData,        ZYNTag_KeyReplaced,
    ZYNTag_KeyAdded,     ZYNTag_KeyDeleted, TORBIX_RECORD_BYTES,   TORBIX_KIND_OFFSET,
    KeyKindNormal,
};
