// The loader's entry point: success for every reason, nothing else. Module state starts
// zero without any initialisation, and nothing is closed at unload.
#include "platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*hModule*/, DWORD /*nReason*/, LPVOID /*pReserved*/) {
    return TRUE;
}
