// Resolution of a folder path to the device of its volume and its path in that volume.
#pragma once

#include "platform.h"

#include <cstddef>

namespace kirvo {

constexpr std::size_t kPathBufferChars = 260; // terminator included

extern WCHAR g_szFullPath[kPathBufferChars];
extern WCHAR g_szLongPath[kPathBufferChars];
extern WCHAR g_szVolumeName[kPathBufferChars];
// Into g_szLongPath or g_szFullPath; valid after a successful OpenVolumeForPath.
extern const WCHAR* g_pszPathInVolume;

// Opens the volume that holds pszPath into g_hDevice and sets g_pszPathInVolume,
// narrating each step. Failures before the open leave g_hDevice as it was.
bool OpenVolumeForPath(const WCHAR* pszPath);

} // namespace kirvo
