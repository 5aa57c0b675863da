// Why a request is refused: the status the reply carries and a line for the log.
#pragma once

#include "base/status_codes.h"

#include <string>

namespace torbixd {

struct Refusal {
    DWORD nError;
    std::string sWhy;
};

// A failed system call as the reason: "<what>: <strerror>" with the nearest Windows error code.
Refusal ErrnoRefusal(int nErrno, const std::string& sWhat);

} // namespace torbixd
