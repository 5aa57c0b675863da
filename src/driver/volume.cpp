/*
 * Turns a caller's path into an open handle on its volume plus the rest of the path inside that
 * volume. Each step feeds the next: full path, long path, mount point, volume name, device name.
 * The results land in the shared handle slot and in globals that the next call overwrites.
 */
#include "volume.h"

#include "device.h"
#include "trace.h"

#include <string>
#include <string_view>

namespace kirvo {

WCHAR g_szFullPath[kPathBufferChars];
WCHAR g_szLongPath[kPathBufferChars];
WCHAR g_szVolumeName[kPathBufferChars];
// Points into g_szFullPath or g_szLongPath, so it holds good only until the next OpenVolumeForPath
// call.
const WCHAR* g_pszPathInVolume = nullptr;

namespace {

std::string Text(const WCHAR* pszText) {
    const std::basic_string_view<WCHAR> text(pszText);
    return TraceText(text.data(), text.size());
}

} // namespace

bool OpenVolumeForPath(const WCHAR* pszPath) {
    if (pszPath == nullptr) {
        Trace("*** Path/drive name needed as parameter ***\n");
        return false;
    }

    const DWORD nFull = GetFullPathNameW(pszPath, kPathBufferChars, g_szFullPath, nullptr);
    // A result above the buffer size is the length needed, with no usable path written.
    if (nFull == 0 || nFull > kPathBufferChars) {
        Trace("GetFullPathName() failed. Err=%u\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    const std::string sFullText = Text(g_szFullPath);
    TraceJoin({"FullPathName: ", sFullText, "\n"});

    const WCHAR* pszWorking = g_szFullPath;
    const DWORD nLong = GetLongPathNameW(g_szFullPath, g_szLongPath, kPathBufferChars);
    // Failure here is not fatal: the lookup fails for a path that does not exist, for one, and the
    // full path then serves instead.
    if (nLong >= 1 && nLong <= kPathBufferChars) {
        // Mostly the full path again, whose text is made already.
        const bool bSame = std::basic_string_view<WCHAR>(g_szLongPath) == g_szFullPath;
        const std::string sLongText = bSame ? std::string() : Text(g_szLongPath);
        TraceJoin({"LongPathName: ", bSame ? sFullText : sLongText, "\n"});
        pszWorking = g_szLongPath;
    }

    WCHAR szVolumePath[kPathBufferChars];
    if (!GetVolumePathNameW(pszWorking, szVolumePath, kPathBufferChars)) {
        Trace("Failed to get volume pathname. Err=%u\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    TraceJoin({"VolumePathName: ", Text(szVolumePath), "\n"});

    if (!GetVolumeNameForVolumeMountPointW(szVolumePath, g_szVolumeName, kPathBufferChars)) {
        Trace("Failed to get volume name. Err=%u\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    // \\?\Volume{GUID}\ becomes the device name \\.\Volume{GUID}.
    const std::size_t nNameChars = std::basic_string_view<WCHAR>(g_szVolumeName).size();
    // Guards the two writes below, at index 2 and at the last character.
    if (nNameChars < 4) {
        Trace("Failed to get volume name. Err=%u\n", static_cast<unsigned>(ERROR_INVALID_DATA));
        return false;
    }
    g_szVolumeName[2] = KIRVO_WIDE('.');
    // Drops the trailing backslash, since with it the name would mean the volume's root directory
    // and not the volume device.
    g_szVolumeName[nNameChars - 1] = 0;
    TraceJoin({"VolumeName: ", Text(g_szVolumeName), "\n"});

    // The path in the volume starts at the volume path's trailing separator: the cut goes
    // by length alone. It never passes the end of the working path.
    const std::size_t nVolumeChars = std::basic_string_view<WCHAR>(szVolumePath).size();
    const std::size_t nWorkingChars = std::basic_string_view<WCHAR>(pszWorking).size();
    // With volume path "C:\" (3 characters) the cut is 2, so "C:\dir\f" yields "\dir\f".
    const std::size_t nCut = nVolumeChars > 0 ? nVolumeChars - 1 : 0;
    const WCHAR* pszPathInVolume = pszWorking + (nCut < nWorkingChars ? nCut : nWorkingChars);
    TraceJoin({"PathName: ", Text(pszPathInVolume), "\n"});

    // The former handle is released only once the new name is ready, so an earlier failure leaves
    // it open in the slot.
    CloseDevice();
    const HANDLE hVolume =
        CreateFileW(g_szVolumeName, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hVolume == INVALID_HANDLE_VALUE) {
        g_hDevice = nullptr;
        Trace("Unable to open volume.\n");
        return false;
    }
    g_hDevice = hVolume;
    // Set only after the open succeeds; on failure it keeps its former value, so callers must
    // check the result first.
    g_pszPathInVolume = pszPathInVolume;
    return true;
}

} // namespace kirvo
