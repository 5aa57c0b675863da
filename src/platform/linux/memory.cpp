#include "win_api.h"

#include "own_process.h"

#include <sys/uio.h>

// The pseudo handle of the calling process, as on Windows.
HANDLE GetCurrentProcess() {
    return INVALID_HANDLE_VALUE;
}

// Reads through the kernel, so an unmapped address is an error here, not a fault.
BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID pAddress, LPVOID pBuffer, SIZE_T nBytes,
                       SIZE_T* pnRead) {
    if (pnRead != nullptr) {
        *pnRead = 0;
    }
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (nBytes == 0) {
        return TRUE;
    }
    iovec local{pBuffer, nBytes};
    iovec remote{const_cast<void*>(pAddress), nBytes};
    const ssize_t nGot =
        ::process_vm_readv(kirvo::platform::OwnProcess(), &local, 1, &remote, 1, 0);
    if (nGot > 0 && pnRead != nullptr) {
        *pnRead = static_cast<SIZE_T>(nGot);
    }
    if (nGot < 0 || static_cast<SIZE_T>(nGot) != nBytes) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    return TRUE;
}
