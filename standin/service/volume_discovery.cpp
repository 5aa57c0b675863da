#include "service/volume_discovery.h"

#include "service/user_mounts.h"

#include "device_link/mount_table.h"
#include "device_link/volume_guid.h"
#include "unicode.h"

#include <algorithm>
#include <filesystem>

namespace torbixd {
namespace {

using kirvo::platform::MountEntry;

AttachedVolume VolumeOfMount(const MountEntry& mount) {
    std::string sMountPoint = mount.sTarget;
    // The root mount is already "/", and a second slash would make it "//"; "/data" becomes
    // "/data/". back() needs a target that is not empty.
    if (sMountPoint.back() != '/') {
        sMountPoint += '/';
    }
    return AttachedVolume{std::move(sMountPoint), kirvo::platform::VolumeSocketName(mount),
                          mount.sFsType, mount.sSource};
}

// The path with every link resolved, so that the mount found is the one that holds what
// it names; none when it is not there, as a mount not yet made would otherwise be taken
// for the one beneath.
MessageResult<std::string> FullPath(const std::string& sPath) {
    std::error_code error;
    const std::filesystem::path full = std::filesystem::canonical(sPath, error);
    if (error) {
        return Unexpected("--volume " + sPath + " names no mount: " + error.message());
    }
    return full.string();
}

} // namespace

MessageResult<std::vector<AttachedVolume>> FindVolumes(const std::vector<std::string>& paths) {
    std::vector<MountEntry> table;
    if (const std::uint32_t nError = kirvo::platform::ReadMountTable(table);
        nError != kirvo::status::ERROR_SUCCESS) {
        return Unexpected("cannot read the mount table, error " + std::to_string(nError));
    }
    std::vector<MountEntry> visible = kirvo::platform::KeepVisibleMounts(std::move(table));
    std::vector<AttachedVolume> volumes;
    if (paths.empty()) {
        for (const MountEntry& mount : visible) {
            if (CanHoldUserFolders(mount) && kirvo::text::Utf8ToUtf16(mount.sTarget)) {
                volumes.push_back(VolumeOfMount(mount));
            } // else no client can name a path on it either
        }
        return volumes;
    }
    const kirvo::platform::MountIndex index(std::move(visible));
    for (const std::string& sPath : paths) {
        const auto full = FullPath(sPath);
        if (!full) {
            return Unexpected(full.error());
        }
        const MountEntry* pMount = index.FindHolding(*full);
        if (pMount == nullptr) {
            return Unexpected("cannot attach to the volume of " + sPath + ": no mount holds it");
        }
        AttachedVolume found = VolumeOfMount(*pMount);
        if (std::none_of(volumes.begin(), volumes.end(),
                         [&](const AttachedVolume& v) { return v.sDevice == found.sDevice; })) {
            volumes.push_back(std::move(found));
        }
    }
    return volumes;
}

} // namespace torbixd
