/*
 * Loads the library from the given path, or from the folder of the running program by its full
 * path.
 */
#include "library.h"

#include "host_input.h"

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
        // A result equal to the buffer's size means the path was cut, so the buffer doubles, from
        // 260 to 520 units, and the call is repeated.
        if (nUnits < path.size()) {
            path.resize(nUnits);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

} // namespace

std::optional<Library> LoadKirvo(const std::optional<std::string>& path, std::string& sError) {
    return kirvo_loader::LoadExports(
        path ? NativePath(*path) : std::filesystem::path(ProgramFolder() + L"KIRVO.dll"), sError);
}

} // namespace kirvo_cli
