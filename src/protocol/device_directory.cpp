/*
 * Builds device socket paths from an environment variable that is read afresh on each call; a
 * variable set to nothing counts as unset.
 */
#include "protocol/device_directory.h"

#include "protocol/wire.h"

#include <cstdlib>

namespace kirvo::platform {

std::string DeviceDirectory() {
    const char* pszDirectory = std::getenv(kDeviceDirectoryVariable);
    return pszDirectory != nullptr && *pszDirectory != '\0' ? pszDirectory
                                                            : kDefaultDeviceDirectory;
}

std::string ControlDeviceSocket() {
    return DeviceDirectory() + "/" + kControlDeviceName;
}

} // namespace kirvo::platform
