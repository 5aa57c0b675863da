#include "loop/view_devices.h"

#include "device_link/mount_table.h"
#include "device_link/volume_guid.h"

namespace torbixd {

std::vector<ViewMount> MountedViewsOf(const std::vector<Volume>& volumes) {
    std::vector<ViewMount> views;
    for (std::size_t n = 0; n < volumes.size(); ++n) {
        for (VolumeBackend::MountedView& view : volumes[n].backend->Views()) {
            views.push_back({n, std::move(view.sMountPoint), view.nMount});
        }
    }
    return views;
}

std::optional<std::vector<ViewDevice>> ViewDevices(const std::vector<ViewMount>& views,
                                                   const std::vector<Volume>& volumes) {
    std::vector<ViewDevice> devices;
    if (views.empty()) {
        return devices;
    }
    std::vector<kirvo::platform::MountEntry> table;
    if (kirvo::platform::ReadMountTable(table) != kirvo::status::ERROR_SUCCESS) {
        return std::nullopt;
    }
    for (const ViewMount& view : views) {
        // The later of two at one place is the one a path reaches, as the library finds it.
        const kirvo::platform::MountEntry* pMount = nullptr;
        for (const kirvo::platform::MountEntry& mount : table) {
            if (mount.sTarget == view.sMountPoint) {
                pMount = &mount;
            }
        }
        const std::string& sRoot = volumes[view.nVolume].sMountPoint; // with its '/'
        // A view without a device is left out, so the result can be shorter than the views.
        if (pMount == nullptr || view.sMountPoint.rfind(sRoot, 0) != 0) {
            continue;
        }
        // The root's last '/' becomes the folder's first: "/mnt/data/" has 10 characters, so
        // "/mnt/data/a/b" from position 9 on is "/a/b".
        devices.push_back({kirvo::platform::VolumeSocketName(*pMount), view.nVolume,
                           view.sMountPoint.substr(sRoot.size() - 1)});
    }
    return devices;
}

} // namespace torbixd
