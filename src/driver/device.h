// The library's one device handle slot and the calls made through it.
#pragma once

#include "platform.h"

namespace kirvo {

// Null, or an open handle to the control device or to one volume.
extern HANDLE g_hDevice;

// Closes what the slot holds, if anything, and empties it.
void CloseDevice();

// Opens the driver's control device into the slot; false, with the slot empty, when it
// cannot be opened.
bool OpenControlDevice();

// One synchronous control call on the slot's handle. On failure *pnError holds the
// system's error value, read right after the call.
bool CallDevice(DWORD nCode, const void* pInput, DWORD nInputBytes, void* pOutput,
                DWORD nOutputBytes, DWORD* pnReturned, DWORD* pnError);

} // namespace kirvo
