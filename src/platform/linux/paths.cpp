// Full and long path names. This system has no short names, so the long form of a path
// is the path itself, once it is known to exist.
#include "protocol/errno_status.h"
#include "path_text.h"
#include "utf.h"
#include "wide_out.h"

#include <sys/stat.h>

using namespace kirvo::platform;

DWORD GetFullPathNameW(LPCWSTR pszPath, DWORD nBuffer, LPWSTR pszBuffer, LPWSTR* ppszFilePart) {
    if (ppszFilePart != nullptr) {
        *ppszFilePart = nullptr;
    }
    if (pszPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string sFull;
    if (const DWORD nError = FullPathText(pszPath, sFull); nError != ERROR_SUCCESS) {
        SetLastError(nError);
        return 0;
    }
    const auto sWide = Utf8ToUtf16(sFull);
    if (!sWide) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    KeepFullPath(*sWide, sFull);
    const DWORD nResult = CopyOutOrSizeNeeded(*sWide, pszBuffer, nBuffer);
    if (ppszFilePart != nullptr && nResult == sWide->size() && sWide->back() != u'/') {
        *ppszFilePart = pszBuffer + sWide->rfind(u'/') + 1;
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
    // lstat: a link names something even when its target is gone. A trailing '/' asks,
    // as the system does, for a directory, through a link if need be.
    struct stat info {};
    if (lstat(sPath.c_str(), &info) != 0) {
        SetLastError(kirvo::StatusFromErrno(errno));
        return 0;
    }
    return CopyOutOrSizeNeeded(svShort, pszLong, nBuffer);
}
