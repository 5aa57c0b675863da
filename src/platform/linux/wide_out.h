// Handing UTF-16 results back in the caller's buffer, by the two sizing rules of the
// Windows path and volume calls.
#pragma once

#include "win_api.h"

#include <algorithm>
#include <string_view>

namespace kirvo::platform {

// Path calls: the count written, terminator excluded, when it fits; otherwise the size
// needed, terminator included, and the buffer is left alone. The last error then says why,
// so that a caller who treats the size as a failure reports something true.
inline DWORD CopyOutOrSizeNeeded(std::u16string_view svText, LPWSTR pszBuffer, DWORD nBuffer) {
    if (svText.size() >= 0xFFFFFFFFu) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    const auto nLength = static_cast<DWORD>(svText.size());
    if (pszBuffer == nullptr || nBuffer <= nLength) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nLength + 1;
    }
    std::copy(svText.begin(), svText.end(), pszBuffer);
    pszBuffer[nLength] = u'\0';
    return nLength;
}

// Volume calls: all or nothing, FALSE with ERROR_FILENAME_EXCED_RANGE when it does not fit.
inline BOOL CopyOutWhole(std::u16string_view svText, LPWSTR pszBuffer, DWORD nBuffer) {
    if (svText.size() >= nBuffer) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    std::copy(svText.begin(), svText.end(), pszBuffer);
    pszBuffer[svText.size()] = u'\0';
    return TRUE;
}

} // namespace kirvo::platform
