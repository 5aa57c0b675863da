// The address of a device socket (or any Unix stream socket) by its path.
#pragma once

#include <optional>
#include <string>
#include <sys/un.h>

namespace kirvo {

// None when the path does not fit sun_path with its terminating zero.
std::optional<sockaddr_un> UnixAddress(const std::string& sPath);

} // namespace kirvo
