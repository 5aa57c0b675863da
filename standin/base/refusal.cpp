#include "base/refusal.h"

#include <cerrno>
#include <cstring>

namespace torbixd {

Refusal ErrnoRefusal(int nErrno, const std::string& sWhat) {
    DWORD nCode = ERROR_GEN_FAILURE;
    switch (nErrno) {
    case ENOSPC:
    case EDQUOT:
        nCode = ERROR_DISK_FULL;
        break;
    case EACCES:
    case EPERM:
        nCode = ERROR_ACCESS_DENIED;
        break;
    case ENAMETOOLONG:
        nCode = ERROR_FILENAME_EXCED_RANGE;
        break;
    case EMFILE:
    case ENFILE:
        nCode = ERROR_TOO_MANY_OPEN_FILES;
        break;
    case ENOMEM:
        nCode = ERROR_NOT_ENOUGH_MEMORY;
        break;
    case ENOKEY:
        nCode = ERROR_NOT_FOUND;
        break;
    case EXDEV:
        nCode = ERROR_NOT_SAME_DEVICE;
        break;
    case EEXIST:
        nCode = ERROR_ALREADY_EXISTS;
        break;
    case EIO:
        nCode = ERROR_IO_DEVICE;
        break;
    case ENOENT:
        nCode = ERROR_PATH_NOT_FOUND;
        break;
    default:
        break;
    }
    return {nCode, sWhat + ": " + std::strerror(nErrno)};
}

} // namespace torbixd
