// What a failed system call's errno means as a Windows system error code. ENOENT is
// ERROR_FILE_NOT_FOUND: the thing named is absent (a path's missing step below it is
// ENOTDIR or ELOOP, ERROR_PATH_NOT_FOUND).
#pragma once

#include <cstdint>

namespace kirvo {

std::uint32_t StatusFromErrno(int nErrno);

} // namespace kirvo
