// The volumes torbixd attaches to, each with the device name the library opens for it.
#pragma once

#include "base/result.h"

#include <string>
#include <variant>
#include <vector>

namespace torbixd {

struct AttachedVolume {
    std::string sMountPoint; // with its trailing '/'
    std::string sDevice;     // "Volume{GUID}": \\?\Volume{GUID}\ without \\?\ and the last '\'
    std::string sFsType;     // as the mount table names it
    std::string sSource;     // what is mounted: "/dev/sda2", for the log
};

// The volumes that hold the given paths, each once; every visible mount when there are
// none. An error names the first path that has no volume.
MessageResult<std::vector<AttachedVolume>> FindVolumes(const std::vector<std::string>& paths);

} // namespace torbixd
