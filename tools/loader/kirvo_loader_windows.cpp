/*
 * Loads the module with LoadLibraryW and resolves names through GetProcAddress, turning the wide
 * path and system message into UTF-8 for the narrow sError.
 */
#include "kirvo_loader.h"

#include <iterator>
#include <windows.h>

namespace kirvo_loader {
namespace {

std::string Utf8(const std::filesystem::path& path) {
    // u8string yields char8_t units, which std::string does not hold, so they are copied one by
    // one; path.string() would go through the ANSI code page instead.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// "Windows error 126, The specified module could not be found"
std::string ErrorText(DWORD nError) {
    wchar_t szText[512];
    DWORD nUnits =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         nError, 0, szText, static_cast<DWORD>(std::size(szText)), nullptr);
    // System messages usually end in a full stop and a line break: "found.\r\n" is cut to "found".
    // When FormatMessageW fails, nUnits is 0, szText is not read and the code stands alone.
    while (nUnits > 0 && (szText[nUnits - 1] == L'\r' || szText[nUnits - 1] == L'\n' ||
                          szText[nUnits - 1] == L' ' || szText[nUnits - 1] == L'.')) {
        --nUnits;
    }
    const std::string sCode = "Windows error " + std::to_string(nError);
    return nUnits > 0 ? sCode + ", " + Utf8(std::wstring(szText, nUnits)) : sCode;
}

} // namespace

std::optional<Exports> LoadExports(const std::filesystem::path& module, std::string& sError) {
    const HMODULE hModule = ::LoadLibraryW(module.c_str());
    if (hModule == nullptr) {
        sError = "cannot load " + Utf8(module) + ": " + ErrorText(::GetLastError());
        return std::nullopt;
    }
    return ResolveExports(
        [hModule](const char* pszName) {
            return reinterpret_cast<void*>(::GetProcAddress(hModule, pszName));
        },
        sError);
}

} // namespace kirvo_loader
