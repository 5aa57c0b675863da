// A failed system call as the reason a conversion does not happen.
#pragma once

#include "errors.h"
#include "request.h"

#include <string>

namespace torbixd {

// "<what>: <strerror>" with the nearest Windows error code.
Refusal ErrnoRefusal(int nErrno, const std::string& sWhat);

} // namespace torbixd
