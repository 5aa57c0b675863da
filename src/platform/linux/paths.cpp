// Full and long path names. This system has no short names, so the long form of a path
// is the path itself, once it is known to exist.
#include "protocol/errno_status.h"
#include "path_text.h"
#include "utf.h"
#include "wide_out.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

using namespace kirvo::platform;

namespace {

// Set once statx is found missing (ENOSYS), so that lstat is asked from then on.
std::atomic<bool> g_bNoStatx{false};

// lstat, as one statx that also asks which mount the path is on. The id comes back only
// from kernels that know it; without it the volume lookup checks the namespace itself.
// 0 or an errno.
int LookAt(const char* pszPath, std::optional<std::uint64_t>& nMount) {
    nMount.reset();
    if (!g_bNoStatx.load(std::memory_order_relaxed)) {
        struct statx info {};
        if (statx(AT_FDCWD, pszPath, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &info) == 0) {
            if ((info.stx_mask & STATX_MNT_ID) != 0) {
                nMount = info.stx_mnt_id;
            }
            return 0;
        }
        if (errno != ENOSYS) {
            return errno;
        }
        g_bNoStatx.store(true, std::memory_order_relaxed);
    }
    struct stat info {};
    return lstat(pszPath, &info) == 0 ? 0 : errno;
}

} // namespace

DWORD GetFullPathNameW(LPCWSTR pszPath, DWORD nBuffer, LPWSTR pszBuffer, LPWSTR* ppszFilePart) {
    if (ppszFilePart != nullptr) {
        *ppszFilePart = nullptr;
    }
    if (pszPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view svPath(pszPath);
    std::optional<std::u16string> sMade;
    std::u16string_view svWide = svPath;
    if (KeptFullPath(svPath) != nullptr) {
        // The full path made last is its own full path: kept as it is, found anew.
        ForgetMountOfKeptPath();
    } else {
        std::string sFull;
        if (const DWORD nError = FullPathText(svPath, sFull); nError != ERROR_SUCCESS) {
            SetLastError(nError);
            return 0;
        }
        sMade = Utf8ToUtf16(sFull);
        if (!sMade) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        KeepFullPath(*sMade, sFull);
        svWide = *sMade;
    }
    const DWORD nResult = CopyOutOrSizeNeeded(svWide, pszBuffer, nBuffer);
    if (ppszFilePart != nullptr && nResult == svWide.size() && svWide.back() != u'/') {
        *ppszFilePart = pszBuffer + svWide.rfind(u'/') + 1;
    }
    return nResult;
}

DWORD GetLongPathNameW(LPCWSTR pszShort, LPWSTR pszLong, DWORD nBuffer) {
    if (pszShort == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view svShort(pszShort);
    if (svShort.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    // The full path just made, as a resolution passes it on, needs no conversion.
    const std::string* pKept = KeptFullPath(svShort);
    const auto sConverted = pKept != nullptr ? std::nullopt : Utf16ToUtf8(svShort);
    if (pKept == nullptr && !sConverted) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const std::string& sPath = pKept != nullptr ? *pKept : *sConverted;
    // Not following a link: a link names something even when its target is gone. A
    // trailing '/' asks, as the system does, for a directory, through a link if need be.
    std::optional<std::uint64_t> nMount;
    if (const int nErrno = LookAt(sPath.c_str(), nMount); nErrno != 0) {
        SetLastError(kirvo::StatusFromErrno(nErrno));
        return 0;
    }
    if (pKept != nullptr && nMount) {
        KeepMountOfKeptPath(*nMount);
    }
    return CopyOutOrSizeNeeded(svShort, pszLong, nBuffer);
}
