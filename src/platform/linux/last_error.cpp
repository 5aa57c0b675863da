#include "win_api.h"

namespace {
// Static TLS even when the library is loaded with dlopen: a few bytes of the surplus that
// the loader keeps for this, and no lazily allocated block for leak checkers to trip on.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_nLastError = ERROR_SUCCESS;
} // namespace

DWORD GetLastError() {
    return t_nLastError;
}

void SetLastError(DWORD nError) {
    t_nLastError = nError;
}
