#include "host_input.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace kirvo_cli {
namespace {

HANDLE g_hConsole = nullptr;
DWORD g_nSavedMode = 0;
bool g_bStdoutClosed = false;

// Ctrl-C ends the program while the key is typed: the console gets its echo back first,
// then the default handler ends the process.
BOOL WINAPI RestoreOnBreak(DWORD) {
    ::SetConsoleMode(g_hConsole, g_nSavedMode);
    return FALSE;
}

} // namespace

std::filesystem::path NativePath(const std::string& sUtf8Path) {
    return std::u8string(sUtf8Path.begin(), sUtf8Path.end());
}

int OpenForReading(const std::string& sUtf8Path) {
    return ::_wopen(NativePath(sUtf8Path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void CloseFile(int nFile) {
    ::_close(nFile);
}

FileKind KindOf(int nFile) {
    struct _stat64 status {};
    if (::_fstat64(nFile, &status) != 0) {
        return FileKind::kOther;
    }
    return (status.st_mode & _S_IFMT) == _S_IFREG   ? FileKind::kRegular
           : (status.st_mode & _S_IFMT) == _S_IFIFO ? FileKind::kPipe
           : (status.st_mode & _S_IFMT) == _S_IFDIR ? FileKind::kFolder
                                                    : FileKind::kOther;
}

void HoldClosedStandardFiles() {
    g_bStdoutClosed = ::_get_osfhandle(1) == -1;
}

bool StdoutIsOpen() {
    return !g_bStdoutClosed;
}

bool StdinIsTerminal() {
    DWORD nMode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &nMode) != 0;
}

int StdinForReading() {
    const int nStdin = ::_fileno(stdin);
    // A console's lines keep text mode, so CR LF arrives as one line feed; a pipe or file
    // gives the key's bytes as they are, a CR or Ctrl-Z included.
    if (!StdinIsTerminal()) {
        ::_setmode(nStdin, _O_BINARY);
    }
    return nStdin;
}

std::ptrdiff_t ReadSome(int nFile, char* pBytes, std::size_t nBytes) {
    return ::_read(nFile, pBytes, static_cast<unsigned>(nBytes));
}

void Wipe(void* pBytes, std::size_t nBytes) {
    ::SecureZeroMemory(pBytes, nBytes);
}

EchoOff::EchoOff() {
    const HANDLE hConsole = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD nMode = 0;
    if (::GetConsoleMode(hConsole, &nMode) == 0) {
        return;
    }
    g_hConsole = hConsole;
    g_nSavedMode = nMode;
    ::SetConsoleCtrlHandler(RestoreOnBreak, TRUE);
    ::SetConsoleMode(hConsole, nMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

EchoOff::~EchoOff() {
    if (g_hConsole != nullptr) {
        ::SetConsoleMode(g_hConsole, g_nSavedMode);
        ::SetConsoleCtrlHandler(RestoreOnBreak, FALSE);
        g_hConsole = nullptr;
    }
}

} // namespace kirvo_cli
