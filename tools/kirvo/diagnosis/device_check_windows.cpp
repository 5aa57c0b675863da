#include "device_check.h"

#include <windows.h>

namespace kirvo_cli {

// Windows' devices are the kernel's: their failures come back as the call's last error.
std::optional<Failure> CheckDevice(const std::string&, const std::string&) {
    return std::nullopt;
}

std::optional<std::uint32_t> LastSystemError() {
    const DWORD nError = ::GetLastError();
    return nError != ERROR_SUCCESS ? std::optional<std::uint32_t>(nError) : std::nullopt;
}

} // namespace kirvo_cli
