// The device namespace on Linux: the directory that holds one socket per device,
// /run/kirvo unless KIRVO_DEVICE_DIR names another. The library's stand-in, torbixd and
// kirvo all find it here.
#pragma once

#include <string>

namespace kirvo::platform {

inline constexpr const char* kDefaultDeviceDirectory = "/run/kirvo";
inline constexpr const char* kDeviceDirectoryVariable = "KIRVO_DEVICE_DIR";

std::string DeviceDirectory();
// The socket of the control device in the device directory.
std::string ControlDeviceSocket();

} // namespace kirvo::platform
