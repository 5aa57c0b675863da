#include "win_api.h"

#include <atomic>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr DWORD ERROR_PARTIAL_COPY = 299;

// The process id, asked for once: a fork's child forgets it and asks again.
std::atomic<pid_t> g_nOwnProcess{0};

pid_t OwnProcess() {
    pid_t nProcess = g_nOwnProcess.load(std::memory_order_relaxed);
    if (nProcess == 0) {
        static const bool bRegistered =
            ::pthread_atfork(nullptr, nullptr, [] { g_nOwnProcess.store(0); }) == 0;
        nProcess = ::getpid();
        if (bRegistered) {
            g_nOwnProcess.store(nProcess, std::memory_order_relaxed);
        }
    }
    return nProcess;
}

} // namespace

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
    const ssize_t nGot = ::process_vm_readv(OwnProcess(), &local, 1, &remote, 1, 0);
    if (nGot > 0 && pnRead != nullptr) {
        *pnRead = static_cast<SIZE_T>(nGot);
    }
    if (nGot < 0 || static_cast<SIZE_T>(nGot) != nBytes) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    return TRUE;
}
