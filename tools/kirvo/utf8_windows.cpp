/*
 * Converts in two passes: the first call measures the UTF-8 length, the second fills a string of
 * exactly that size.
 */
#include "utf8_windows.h"

#include <windows.h>

namespace kirvo_cli {

std::optional<std::string> ToUtf8(std::wstring_view svText) {
    // WideCharToMultiByte fails on a length of 0, so empty text would otherwise be taken for
    // invalid.
    if (svText.empty()) {
        return std::string();
    }
    const int nUnits = static_cast<int>(svText.size());
    const int nBytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, svText.data(), nUnits,
                                             nullptr, 0, nullptr, nullptr);
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate yield 0 here.
    if (nBytes <= 0) {
        return std::nullopt;
    }
    std::string sText(static_cast<std::size_t>(nBytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, svText.data(), nUnits, sText.data(),
                          nBytes, nullptr, nullptr);
    return sText;
}

} // namespace kirvo_cli
