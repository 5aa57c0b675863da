#include "win_api.h"

namespace {
thread_local DWORD t_nLastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_nLastError; }

void SetLastError(DWORD nError) { t_nLastError = nError; }
