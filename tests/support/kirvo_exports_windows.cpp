#include "platform.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kirvo::test {

// The build puts KIRVO.dll next to the test programs: the file that ships, not a copy.
std::filesystem::path LibraryPath() {
    wchar_t szProgram[MAX_PATH];
    const DWORD nChars = ::GetModuleFileNameW(nullptr, szProgram, MAX_PATH);
    if (nChars == 0 || nChars == MAX_PATH) {
        throw std::runtime_error("cannot name the test program");
    }
    std::wstring path(szProgram, nChars);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"KIRVO.dll";
}

} // namespace kirvo::test
