/*
 * Turns paths, or the whole mount table when no path is given, into a list of volumes, each a
 * mount point and a device name in UTF-8. Both ways end in VolumeOfMountPoint, which asks for the
 * volume name and cuts the device name out of it. A named path that fails ends the search with a
 * reason, while a mount that yields no volume is passed over.
 */
#include "attach.h"

#include "linux/mount_table.h"
#include "linux/utf.h"
#include "linux/win_api.h"

#include <algorithm>
#include <optional>

namespace torbixd {
namespace {

constexpr DWORD kBuffer = 260;

std::variant<AttachedVolume, std::string> VolumeOfMountPoint(const std::u16string& mountPoint) {
    WCHAR szName[kBuffer];
    if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), szName, kBuffer)) {
        return "no volume name, error " + std::to_string(GetLastError());
    }
    std::u16string_view name(szName);
    // \\?\Volume{GUID}\ : the device \\.\Volume{GUID} is the socket Volume{GUID}.
    name.remove_prefix(4);
    name.remove_suffix(1);
    return AttachedVolume{*kirvo::platform::Utf16ToUtf8(mountPoint),
                          *kirvo::platform::Utf16ToUtf8(name)};
}

std::variant<AttachedVolume, std::string> VolumeOfPath(const std::string& sPath) {
    const auto path = kirvo::platform::Utf8ToUtf16(sPath);
    if (!path) {
        return "not valid UTF-8";
    }
    WCHAR szMountPoint[kBuffer];
    if (!GetVolumePathNameW(path->c_str(), szMountPoint, kBuffer)) {
        return "no volume path, error " + std::to_string(GetLastError());
    }
    return VolumeOfMountPoint(szMountPoint);
}

std::variant<std::vector<AttachedVolume>, std::string> EveryMount() {
    std::vector<kirvo::platform::MountEntry> table;
    if (const DWORD nError = kirvo::platform::ReadMountTable(table); nError != ERROR_SUCCESS) {
        return "cannot read the mount table, error " + std::to_string(nError);
    }
    std::vector<AttachedVolume> volumes;
    for (const auto& mount : kirvo::platform::KeepVisibleMounts(std::move(table))) {
        auto mountPoint = kirvo::platform::Utf8ToUtf16(mount.sTarget);
        if (!mountPoint) {
            continue; // not UTF-8: no client can name a path on it either
        }
        // The volume name call wants a mount point with its trailing separator. The root already
        // ends in one and stays as it is.
        if (mountPoint->back() != u'/') {
            *mountPoint += u'/';
        }
        // A mount without a volume name is left out, so that it does not fail the whole listing.
        if (auto volume = VolumeOfMountPoint(*mountPoint);
            auto* pVolume = std::get_if<AttachedVolume>(&volume)) {
            volumes.push_back(std::move(*pVolume));
        }
    }
    return volumes;
}

} // namespace

std::variant<std::vector<AttachedVolume>, std::string>
FindVolumes(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return EveryMount();
    }
    std::vector<AttachedVolume> volumes;
    for (const std::string& sPath : paths) {
        auto volume = VolumeOfPath(sPath);
        if (auto* pWhy = std::get_if<std::string>(&volume)) {
            return "cannot attach to the volume of " + sPath + ": " + *pWhy;
        }
        auto& found = std::get<AttachedVolume>(volume);
        // Two paths on one volume give the same sDevice, so the volume is listed once, with the
        // mount point found for the earlier path.
        if (std::none_of(volumes.begin(), volumes.end(),
                         [&](const AttachedVolume& v) { return v.sDevice == found.sDevice; })) {
            volumes.push_back(std::move(found));
        }
    }
    return volumes;
}

} // namespace torbixd
