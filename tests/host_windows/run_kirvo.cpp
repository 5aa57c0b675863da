/*
 * Runs kirvo.exe to its end and returns its exit code with everything it wrote. Three inheritable
 * temporary files serve as the child's standard streams: the input is written and rewound before
 * the start, and the outputs are read once the process has ended. Files rather than pipes mean
 * that the child cannot block on a full pipe while the parent is only waiting.
 */
#include "run_kirvo.h"

#include <stdexcept>
#include <windows.h>

namespace kirvo::test {
namespace {

std::wstring ProgramFolder() {
    wchar_t szProgram[MAX_PATH];
    const DWORD nChars = ::GetModuleFileNameW(nullptr, szProgram, MAX_PATH);
    if (nChars == 0 || nChars == MAX_PATH) {
        throw std::runtime_error("cannot name the test program");
    }
    const std::wstring path(szProgram, nChars);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// A temporary file the child inherits; it goes away with the last handle.
class TempFile {
public:
    TempFile() {
        wchar_t szFolder[MAX_PATH];
        wchar_t szName[MAX_PATH];
        // The zero asks for a unique name, which also creates an empty file; CreateFileW below
        // then opens over it.
        if (::GetTempPathW(MAX_PATH, szFolder) == 0 ||
            ::GetTempFileNameW(szFolder, L"kir", 0, szName) == 0) {
            throw std::runtime_error("cannot name a temporary file");
        }
        // TRUE makes the handle inheritable; without it the child could not use the handle values
        // passed in the startup data.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        m_hFile = ::CreateFileW(szName, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                nullptr);
        if (m_hFile == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot make a temporary file");
        }
    }
    ~TempFile() { ::CloseHandle(m_hFile); }
    // A copy would close the same handle twice.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    HANDLE Handle() const { return m_hFile; }

    // The child shares this handle's file position: both start from the beginning.
    void Rewind() const { ::SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN); }

    void Write(const std::string& sBytes) const {
        DWORD nWritten = 0;
        // Empty input needs no write, and the child then meets the end of the file at once.
        if (!sBytes.empty() &&
            (::WriteFile(m_hFile, sBytes.data(), static_cast<DWORD>(sBytes.size()), &nWritten,
                         nullptr) == 0 ||
             nWritten != sBytes.size())) {
            throw std::runtime_error("cannot write a temporary file");
        }
        // Without this the child would start reading behind the last byte and find nothing.
        Rewind();
    }

    std::string ReadAll() const {
        // The child's writes moved the shared position to the end of its output.
        Rewind();
        std::string sBytes;
        char chunk[4096];
        DWORD nRead = 0;
        // At the end of the file ReadFile succeeds with zero bytes, so the count ends the loop as
        // well as a failure.
        while (::ReadFile(m_hFile, chunk, sizeof chunk, &nRead, nullptr) != 0 && nRead > 0) {
            sBytes.append(chunk, nRead);
        }
        return sBytes;
    }

private:
    HANDLE m_hFile;
};

} // namespace

KirvoRun RunKirvo(const std::wstring& arguments, const std::string& sStdin) {
    const TempFile in;
    const TempFile out;
    const TempFile err;
    in.Write(sStdin);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.Handle();
    startup.hStdOutput = out.Handle();
    startup.hStdError = err.Handle();
    // CreateProcessW may write into the command line, so it needs a modifiable string; the quotes
    // keep a folder with spaces in one piece.
    std::wstring commandLine = L"\"" + ProgramFolder() + L"kirvo.exe\" " + arguments;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &process) == 0) {
        throw std::runtime_error("cannot start kirvo.exe: error " +
                                 std::to_string(::GetLastError()));
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD nExit = 0;
    ::GetExitCodeProcess(process.hProcess, &nExit);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // The outputs are read into the result before the TempFile destructors close the handles and
    // the files vanish.
    return {nExit, out.ReadAll(), err.ReadAll()};
}

} // namespace kirvo::test
