/*
 * Fills a Unix socket address from a path string.
 */
#include "protocol/unix_address.h"

#include <cstring>
#include <sys/socket.h>

namespace kirvo {

std::optional<sockaddr_un> UnixAddress(const std::string& sPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below writes size() + 1 bytes.
    if (sPath.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, sPath.c_str(), sPath.size() + 1);
    return address;
}

} // namespace kirvo
