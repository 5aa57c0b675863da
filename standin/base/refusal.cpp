#include "base/refusal.h"

#include "protocol/errno_status.h"

#include <cerrno>
#include <cstring>

namespace torbixd {

Refusal ErrnoRefusal(int nErrno, const std::string& sWhat) {
    using namespace kirvo::status;
    std::uint32_t nCode = kirvo::StatusFromErrno(nErrno);
    if (nErrno == ENOENT) {
        // What vanished is a step of a folder's path, met while converting or opening it.
        nCode = ERROR_PATH_NOT_FOUND;
    } else if (!FromDriver(nCode) || nCode == ERROR_OPERATION_ABORTED) {
        // A client's own reading of the errno (a wait cut short): the driver only failed.
        // torbixd answers ERROR_OPERATION_ABORTED only for a conversion its client left.
        nCode = ERROR_GEN_FAILURE;
    }
    return {nCode, sWhat + ": " + std::strerror(nErrno)};
}

} // namespace torbixd
