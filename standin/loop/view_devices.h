// The plaintext views that back ends mount over covered folders are mounts of their own:
// the library takes a path in one for a path on that mount, and opens the device it names
// for it. torbixd serves such a device for each view, its requests taken for the folder's.
#pragma once

#include "driver/dispatch.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torbixd {

struct ViewMount {
    std::size_t nVolume;
    std::string sMountPoint; // the covered folder's full path, as the mount table says it
    std::uint64_t nMount;    // its id
    bool operator==(const ViewMount&) const = default;
};

struct ViewDevice {
    std::string sName;   // "Volume{GUID}", as the library names the view's mount
    std::size_t nVolume; // the volume the folder is on
    std::string sFolder; // the folder below the volume root, "/a/b"
};

// The views the volumes' back ends have mounted now.
std::vector<ViewMount> MountedViewsOf(const std::vector<Volume>& volumes);

// The device of each view that the mount table lists; none when the table cannot be read.
std::optional<std::vector<ViewDevice>> ViewDevices(const std::vector<ViewMount>& views,
                                                   const std::vector<Volume>& volumes);

} // namespace torbixd
