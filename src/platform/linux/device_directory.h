// The device namespace of the Linux stand-in: the directory that holds one socket per
// device, /run/kirvo unless KIRVO_DEVICE_DIR names another.
#pragma once

#include <string>

namespace kirvo::platform {

inline constexpr const char* kDefaultDeviceDirectory = "/run/kirvo";
inline constexpr const char* kDeviceDirectoryVariable = "KIRVO_DEVICE_DIR";

std::string DeviceDirectory();

} // namespace kirvo::platform
