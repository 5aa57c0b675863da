// Volume paths and volume GUID names, from the mount table. Both work on the text of the
// path, as on Windows: a path need not exist to have a volume.
#include "path_text.h"
#include "utf.h"
#include "visible_mounts.h"
#include "wide_out.h"

#include <optional>
#include <string>

using namespace kirvo::platform;

namespace {

BOOL Fail(DWORD nError) {
    SetLastError(nError);
    return FALSE;
}

// A resolution asks for a volume path and then for the name of the volume mounted there.
// The volume path's lookup keeps that name, from the same read of the table, for this
// thread's next name lookup: asked of that same mount point, it answers from here, so the
// pair comes from one check of the caller's namespace and of mount changes, not two.
struct KeptVolume {
    std::u16string volumePath;
    std::u16string volumeName;
};
thread_local std::optional<KeptVolume> t_keptVolume;

} // namespace

BOOL GetVolumePathNameW(LPCWSTR pszPath, LPWSTR pszVolumePath, DWORD nBuffer) {
    t_keptVolume.reset();
    if (pszPath == nullptr || pszVolumePath == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string sFull;
    if (const DWORD nError = FullPathText(pszPath, sFull); nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    std::optional<std::string> sTarget;
    std::u16string volumeName;
    const DWORD nError = LookUpVisibleMounts(KeptMountOf(sFull), [&](VisibleMounts& mounts) {
        if (const MountEntry* pMount = mounts.Index().FindHolding(sFull)) {
            sTarget = pMount->sTarget;
            // The mount a name lookup of this mount point finds.
            if (const MountEntry* pAt = mounts.Index().FindAt(pMount->sTarget)) {
                volumeName = mounts.VolumeName(*pAt);
            }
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
    const BOOL bCopied = CopyOutWhole(*sVolumePath, pszVolumePath, nBuffer);
    if (bCopied && !volumeName.empty()) {
        t_keptVolume = KeptVolume{std::move(*sVolumePath), std::move(volumeName)};
    }
    return bCopied;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR pszMountPoint, LPWSTR pszVolumeName, DWORD nBuffer) {
    std::optional<KeptVolume> kept = std::move(t_keptVolume);
    t_keptVolume.reset();
    if (pszMountPoint == nullptr || pszVolumeName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A mount point is named with its trailing separator, as Windows wants its backslash.
    const std::u16string_view svMountPoint(pszMountPoint);
    if (svMountPoint.empty() || svMountPoint.back() != u'/') {
        return Fail(ERROR_INVALID_NAME);
    }
    if (kept && kept->volumePath == svMountPoint) {
        return CopyOutWhole(kept->volumeName, pszVolumeName, nBuffer);
    }
    std::string sFull;
    if (const DWORD nError = FullPathText(svMountPoint, sFull); nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    if (sFull.size() > 1) {
        sFull.pop_back();
    }
    std::u16string volumeName;
    const DWORD nError = LookUpVisibleMounts(std::nullopt, [&](VisibleMounts& mounts) {
        if (const MountEntry* pMount = mounts.Index().FindAt(sFull)) {
            volumeName = mounts.VolumeName(*pMount);
        }
    });
    if (nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    if (volumeName.empty()) {
        return Fail(ERROR_NOT_A_REPARSE_POINT);
    }
    return CopyOutWhole(volumeName, pszVolumeName, nBuffer);
}
