#include "service/readiness.h"

#include "base/log.h"

#include <cerrno>
#include <cstring>
#include <systemd/sd-daemon.h>

namespace torbixd {

void NotifyReady() {
    const int nResult = ::sd_notify(0, "READY=1");
    if (nResult < 0) {
        Log("readiness not sent to NOTIFY_SOCKET: ", std::strerror(-nResult));
    }
}

void NotifyFailed() {
    // The reason is in the log; the number only ends the wait.
    ::sd_notifyf(0, "ERRNO=%d", EINVAL);
}

} // namespace torbixd
