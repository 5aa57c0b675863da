/*
 * Turns an errno into a status code with a single switch; several errnos share one code, so the
 * mapping cannot be turned back, and an errno without a case becomes ERROR_GEN_FAILURE.
 */
#include "protocol/errno_status.h"

#include "protocol/status_codes.h"

#include <cerrno>

namespace kirvo {

std::uint32_t StatusFromErrno(int nErrno) {
    using namespace kirvo::status;
    switch (nErrno) {
    case ENOENT:
    case ECONNREFUSED: // a socket file that nothing listens on: no such device
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EIO:
        return ERROR_IO_DEVICE;
    case ENOKEY: // a key the kernel's keyring does not hold
        return ERROR_NOT_FOUND;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    // A socket call whose timeout runs out also fails with EAGAIN, hence a timeout code.
    // EWOULDBLOCK has the same value on Linux, so a case of its own would not compile.
    case EAGAIN:
        return ERROR_SEM_TIMEOUT;
    case EINTR:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace kirvo
