// Volume paths and volume GUID names, from the mount table. Both work on the text of the
// path, as on Windows: a path need not exist to have a volume.
#include "fs_uuid.h"
#include "mount_table.h"
#include "path_text.h"
#include "utf.h"
#include "volume_guid.h"
#include "wide_out.h"

#include <utility>
#include <vector>

using namespace kirvo::platform;

namespace {

DWORD ReadVisibleMounts(std::vector<MountEntry>& mounts) {
    std::vector<MountEntry> table;
    if (const DWORD nError = ReadMountTable(table); nError != ERROR_SUCCESS) {
        return nError;
    }
    mounts = KeepVisibleMounts(std::move(table));
    return ERROR_SUCCESS;
}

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
    std::vector<MountEntry> mounts;
    if (const DWORD nError = ReadVisibleMounts(mounts); nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    const MountEntry* pMount = FindHoldingMount(mounts, sFull);
    if (pMount == nullptr) {
        // Only when the root itself is no mount we can see, as under chroot.
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    auto sVolumePath = Utf8ToUtf16(pMount->sTarget);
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
    std::vector<MountEntry> mounts;
    if (const DWORD nError = ReadVisibleMounts(mounts); nError != ERROR_SUCCESS) {
        return Fail(nError);
    }
    const MountEntry* pMount = FindMountAt(mounts, sFull);
    if (pMount == nullptr) {
        return Fail(ERROR_NOT_A_REPARSE_POINT);
    }
    const std::string sSeed = VolumeGuidSeed(*pMount, FindFilesystemUuid(*pMount));
    return CopyOutWhole(VolumeNameFromSeed(sSeed), pszVolumeName, nBuffer);
}
