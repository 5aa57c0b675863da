/*
 * Loads the library module and passes GetProcAddress to ResolveExports as the lookup. A path from
 * the caller is converted to UTF-16 for the load, while its UTF-8 form is kept for the error
 * message; otherwise the path is built from the program's own folder.
 */
#include "library.h"

#include "utf16.h"
#include "utf8_windows.h"

#include <iterator>
#include <windows.h>

namespace kirvo_cli {
namespace {

// This program's folder with its final separator: KIRVO.dll ships beside kirvo.exe.
std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD nUnits =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (nUnits == 0) {
            return L"";
        }
        // A result shorter than the buffer is the whole path. One that fills it was cut off, so
        // the buffer doubles and the call is repeated: 260 units, then 520, and so on.
        if (nUnits < path.size()) {
            path.resize(nUnits);
            break;
        }
        path.resize(path.size() * 2);
    }
    // Adding 1 keeps the separator, so a file name can be appended directly.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::string ErrorText(DWORD nError) {
    wchar_t szText[512];
    DWORD nUnits =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         nError, 0, szText, static_cast<DWORD>(std::size(szText)), nullptr);
    // System messages end in a full stop and a line break, which would split the one-line reason.
    // Error 126 becomes "Windows error 126, The specified module could not be found".
    while (nUnits > 0 && (szText[nUnits - 1] == L'\r' || szText[nUnits - 1] == L'\n' ||
                          szText[nUnits - 1] == L' ' || szText[nUnits - 1] == L'.')) {
        --nUnits;
    }
    const auto sText = ToUtf8(std::wstring_view(szText, nUnits));
    const std::string sCode = "Windows error " + std::to_string(nError);
    return sText && !sText->empty() ? sCode + ", " + *sText : sCode;
}

} // namespace

std::optional<Library> LoadKirvo(const std::optional<std::string>& path, std::string& sError) {
    const std::wstring name = path ? ToUtf16(*path).value_or(L"") : ProgramFolder() + L"KIRVO.dll";
    const std::string sName = path ? *path : ToUtf8(name).value_or("KIRVO.dll");
    // Never freed: the library keeps module state for the life of the process.
    const HMODULE hModule = ::LoadLibraryW(name.c_str());
    if (hModule == nullptr) {
        sError = "cannot load " + sName + ": " + ErrorText(::GetLastError());
        return std::nullopt;
    }
    return ResolveExports(
        [hModule](const char* pszName) {
            return reinterpret_cast<void*>(::GetProcAddress(hModule, pszName));
        },
        sError);
}

} // namespace kirvo_cli
