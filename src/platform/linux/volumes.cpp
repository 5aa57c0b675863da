// Volume paths and volume GUID names, from the mount table. Both work on the text of the
// path, as on Windows: a path need not exist to have a volume.
#include "path_text.h"
#include "utf.h"
#include "visible_mounts.h"
#include "device_link/volume_guid.h"
#include "wide_out.h"

#include <optional>
#include <string>

using namespace kirvo::platform;

namespace {

BOOL Fail(DWORD nError) {
    SetLastError(nError);
    return FALSE;
}

} // namespace

BOOL GetVolumePathNameW(LPCWSTR pszPath, LPWSTR pszVolumePath, DWORD nBuffer) {
    if (pszPath == nullptr || pszVolumePath == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string sFull;
    if (const DWORD nError = FullPathText(pszPath, sFull); nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    std::optional<std::string> sTarget;
    const DWORD nError = LookUpVisibleMounts([&](VisibleMounts& mounts) {
        if (const MountEntry* pMount = mounts.Index().FindHolding(sFull)) {
            sTarget = pMount->sTarget;
        }
    });
    if (nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    if (!sTarget) {
        // Only when the root itself is no mount we can see, as under chroot.
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    auto sVolumePath = Utf8ToUtf16(*sTarget);
    if (!sVolumePath) {
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    if (sVolumePath->back() != u'/') {
        *sVolumePath += u'/';
    }
    return CopyOutWhole(*sVolumePath, pszVolumePath, nBuffer);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR pszMountPoint, LPWSTR pszVolumeName, DWORD nBuffer) {
    if (pszMountPoint == nullptr || pszVolumeName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A mount point is named with its trailing separator, as Windows wants its backslash.
    const std::u16string_view svMountPoint(pszMountPoint);
    if (svMountPoint.empty() || svMountPoint.back() != u'/') {
        return Fail(ERROR_INVALID_NAME);
    }
    std::string sFull;
    if (const DWORD nError = FullPathText(svMountPoint, sFull); nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    if (sFull.size() > 1) {
        sFull.pop_back();
    }
    std::optional<std::string> sSeed;
    const DWORD nError = LookUpVisibleMounts([&](VisibleMounts& mounts) {
        if (const MountEntry* pMount = mounts.Index().FindAt(sFull)) {
            sSeed = VolumeGuidSeed(*pMount, mounts.FilesystemUuid(*pMount));
        }
    });
    if (nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    if (!sSeed) {
        return Fail(ERROR_NOT_A_REPARSE_POINT);
    }
    return CopyOutWhole(VolumeNameFromSeed(*sSeed), pszVolumeName, nBuffer);
}
