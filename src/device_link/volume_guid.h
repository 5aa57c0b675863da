// Volume GUIDs: name-based, so that every process and every user of the machine finds
// the same GUID for the same mount (docs/volumes.md).
#pragma once

#include "mount_table.h"

#include <optional>
#include <string>
#include <string_view>

namespace kirvo::platform {

// The name a mount's GUID is made from: its filesystem UUID when it has one, else its
// source and type; and always its mount point, so that no two mounts share a GUID.
std::string VolumeGuidSeed(const MountEntry& mount, const std::optional<std::string>& sUuid);

// \\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\ for a version 5 (SHA-1, name-based)
// GUID of svSeed, in lower-case hex.
std::u16string VolumeNameFromSeed(std::string_view svSeed);

// Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}: the name of the device socket that serves
// the volume, which the library opens as \\.\Volume{...}.
std::string VolumeSocketName(std::string_view svSeed);

// The socket name of a mount, with its filesystem UUID looked up.
std::string VolumeSocketName(const MountEntry& mount);

} // namespace kirvo::platform
