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
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EAGAIN:
        return ERROR_SEM_TIMEOUT;
    case EINTR:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace kirvo
