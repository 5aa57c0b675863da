#include "kirvo_exports.h"
#include "platform.h"

#include <stdexcept>
#include <string>

namespace kirvo::test {
namespace {

template <class Function> void Resolve(HMODULE hLibrary, const char* pszName, Function& function) {
    const FARPROC pSymbol = ::GetProcAddress(hLibrary, pszName);
    if (pSymbol == nullptr) {
        throw std::runtime_error(std::string("export missing: ") + pszName);
    }
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(pSymbol));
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
        KirvoExports loaded{};
        Resolve(hLibrary, "AddEncryptionKey", loaded.AddEncryptionKey);
        Resolve(hLibrary, "DelKey", loaded.DelKey);
        Resolve(hLibrary, "DeleteAllKeys", loaded.DeleteAllKeys);
        Resolve(hLibrary, "CoverFolder", loaded.CoverFolder);
        Resolve(hLibrary, "CoverFolderWithTags", loaded.CoverFolderWithTags);
        Resolve(hLibrary, "DelFilter", loaded.DelFilter);
        Resolve(hLibrary, "UnCoverFolder", loaded.UnCoverFolder);
        Resolve(hLibrary, "AccessTest", loaded.AccessTest);
        return loaded;
    }();
    return exports;
}

} // namespace kirvo::test
