// Why a conversion did not happen: a Windows error code for the reply and a reason for
// the log.
#pragma once

#include "errors.h"

#include <string>

namespace torbixd {

constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17; // a mount point inside the folder, or the folder is one
constexpr DWORD ERROR_SHARING_VIOLATION = 32; // a file changed while it was copied
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_BUSY = 170;           // a conversion of that folder is running
constexpr DWORD ERROR_ALREADY_EXISTS = 183; // the hidden sibling's name is taken
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_TOO_MANY_LINKS = 1142;   // a hard link to a file outside the folder
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920; // a socket file, which cannot be copied

struct Refusal {
    DWORD nCode;
    std::string sReason;
};

// An errno from a system call as a refusal: "<what>: <strerror>" with the nearest code.
Refusal ErrnoRefusal(int nErrno, const std::string& sWhat);

} // namespace torbixd
