// Readiness for a supervisor: "READY=1" by sd_notify to the socket NOTIFY_SOCKET names,
// as service managers expect of Type=notify services. Nothing when it is not set.
#pragma once

namespace torbixd {

void NotifyReady();

} // namespace torbixd
