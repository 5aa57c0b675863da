// Readiness for a supervisor: "READY=1" by sd_notify to the socket NOTIFY_SOCKET names,
// as service managers expect of Type=notify services, or "ERRNO=" when torbixd cannot
// start, so that one waiting for it (start-stop-daemon --notify-await) stops waiting at
// once. Nothing when it is not set.
#pragma once

namespace torbixd {

void NotifyReady();
void NotifyFailed();

} // namespace torbixd
