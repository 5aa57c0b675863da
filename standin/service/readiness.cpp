/*
 * Tells the service manager that startup is done; a failed send is logged and otherwise ignored.
 */
#include "service/readiness.h"

#include "base/log.h"

#include <cstring>
#include <systemd/sd-daemon.h>

namespace torbixd {

void NotifyReady() {
    const int nResult = ::sd_notify(0, "READY=1");
    if (nResult < 0) {
        Log("readiness not sent to NOTIFY_SOCKET: ", std::strerror(-nResult));
    }
}

} // namespace torbixd
