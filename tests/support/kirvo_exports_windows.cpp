#include "kirvo_exports.h"
#include "platform.h"

#include <stdexcept>
#include <string>

namespace kirvo::test {
namespace {

void* Lookup(void* pLibrary, const char* pszName) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(pLibrary), pszName));
}

// The build puts KIRVO.dll next to the test programs: the file that ships, not a copy.
std::wstring LibraryPath() {
    wchar_t szProgram[MAX_PATH];
    const DWORD nChars = ::GetModuleFileNameW(nullptr, szProgram, MAX_PATH);
    if (nChars == 0 || nChars == MAX_PATH) {
        throw std::runtime_error("cannot name the test program");
    }
    std::wstring path(szProgram, nChars);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"KIRVO.dll";
}

} // namespace

const KirvoExports& Kirvo() {
    static const KirvoExports exports = [] {
        const HMODULE hLibrary = ::LoadLibraryW(LibraryPath().c_str());
        if (hLibrary == nullptr) {
            throw std::runtime_error("cannot load KIRVO.dll: error " +
                                     std::to_string(::GetLastError()));
        }
        return ResolveExports(Lookup, hLibrary);
    }();
    return exports;
}

} // namespace kirvo::test
