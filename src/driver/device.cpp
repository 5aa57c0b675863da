/*
 * Keeps one device handle in a global slot, which the control calls go through. The slot must be
 * filled before CallDevice is used.
 */
#include "device.h"

#include "protocol/wire_codes.h"

namespace kirvo {

HANDLE g_hDevice = nullptr;

// Emptying the slot makes a repeated call harmless.
void CloseDevice() {
    if (g_hDevice != nullptr) {
        CloseHandle(g_hDevice);
        g_hDevice = nullptr;
    }
}

// A handle already in the slot is overwritten, not closed, so call CloseDevice first.
bool OpenControlDevice() {
    const HANDLE hDevice =
        CreateFileW(KIRVO_WIDE("\\\\.\\" KIRVO_CONTROL_DEVICE_NAME), GENERIC_READ | GENERIC_WRITE,
                    0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE || hDevice == nullptr) {
        g_hDevice = nullptr;
        return false;
    }
    g_hDevice = hDevice;
    return true;
}

bool CallDevice(DWORD nCode, const void* pInput, DWORD nInputBytes, void* pOutput,
                DWORD nOutputBytes, DWORD* pnReturned, DWORD* pnError) {
    *pnReturned = 0;
    // The control call takes a non-const input pointer but only reads it.
    const BOOL bOk = DeviceIoControl(g_hDevice, nCode, const_cast<void*>(pInput), nInputBytes,
                                     pOutput, nOutputBytes, pnReturned, nullptr);
    *pnError = bOk ? ERROR_SUCCESS : GetLastError();
    return bOk != FALSE;
}

} // namespace kirvo
