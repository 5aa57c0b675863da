/*
 * Sends one "READY=1" datagram to the Unix socket named in NOTIFY_SOCKET; without that variable it
 * does nothing, and a failure is logged but not returned.
 */
#include "notify.h"

#include "log.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace torbixd {

void NotifyReady() {
    const char* pszAddress = std::getenv("NOTIFY_SOCKET");
    if (pszAddress == nullptr || *pszAddress == '\0') {
        return;
    }
    const std::string_view svAddress(pszAddress);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (svAddress.size() >= sizeof address.sun_path) {
        Log("NOTIFY_SOCKET is too long, readiness not sent");
        return;
    }
    std::memcpy(address.sun_path, svAddress.data(), svAddress.size());
    if (svAddress.front() == '@') {
        address.sun_path[0] = '\0'; // an abstract address
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    constexpr std::string_view kReady = "READY=1";
    // The length covers just the name, since in an abstract address every counted byte is part of
    // it: "@ready" counts 6 bytes, the leading zero and "ready".
    const auto nAddressBytes =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + svAddress.size());
    // With no socket the send is skipped, so errno still tells why socket() failed.
    if (nSocket < 0 || ::sendto(nSocket, kReady.data(), kReady.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), nAddressBytes) < 0) {
        Log("readiness not sent to NOTIFY_SOCKET: ", std::strerror(errno));
    }
    if (nSocket >= 0) {
        ::close(nSocket);
    }
}

} // namespace torbixd
