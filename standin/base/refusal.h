// Why a request is refused: the status the reply carries and a line for the log.
#pragma once

#include "protocol/status_codes.h"

#include <cstdint>
#include <string>

namespace torbixd {

struct Refusal {
    std::uint32_t nError;
    std::string sWhy;
};

// A failed system call as the reason: "<what>: <strerror>" with the nearest Windows error code
// the driver answers with.
Refusal ErrnoRefusal(int nErrno, const std::string& sWhat);

} // namespace torbixd
