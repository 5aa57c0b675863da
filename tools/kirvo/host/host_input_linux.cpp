/*
 * Reads files and standard input through plain descriptors and switches the terminal's echo off
 * and on. The terminal's saved state is shared by the prompt and the signal thread, so g_terminal
 * guards it and g_bSaved tells whether there is anything to put back.
 */
#include "host_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>

namespace kirvo_cli {
namespace {

std::mutex g_terminal;
termios g_saved{};
bool g_bSaved = false;
bool g_bStdoutClosed = false;

} // namespace

std::filesystem::path NativePath(const std::string& sUtf8Path) {
    return sUtf8Path;
}

int OpenForReading(const std::string& sUtf8Path) {
    return ::open(sUtf8Path.c_str(), O_RDONLY | O_CLOEXEC);
}

void CloseFile(int nFile) {
    ::close(nFile);
}

FileKind KindOf(int nFile) {
    struct stat status {};
    if (::fstat(nFile, &status) != 0) {
        return FileKind::kOther;
    }
    return S_ISREG(status.st_mode)    ? FileKind::kRegular
           : S_ISFIFO(status.st_mode) ? FileKind::kPipe
           : S_ISDIR(status.st_mode)  ? FileKind::kFolder
                                      : FileKind::kOther;
}

// Goes upwards from 0 because open takes the lowest free number: with only descriptor 1 closed,
// /dev/null opens as 1 and needs no dup2. Only EBADF means closed.
void HoldClosedStandardFiles() {
    for (const int nFile : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(nFile, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int nNull = ::open("/dev/null", nFile == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (nNull >= 0 && nNull != nFile) {
            ::dup2(nNull, nFile);
            ::close(nNull);
        }
        g_bStdoutClosed = g_bStdoutClosed || nFile == STDOUT_FILENO;
    }
}

bool StdoutIsOpen() {
    return !g_bStdoutClosed;
}

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

int StdinForReading() {
    return STDIN_FILENO;
}

std::ptrdiff_t ReadSome(int nFile, char* pBytes, std::size_t nBytes) {
    for (;;) {
        const ssize_t nRead = ::read(nFile, pBytes, nBytes);
        if (nRead >= 0 || errno != EINTR) {
            return nRead;
        }
    }
}

void Wipe(void* pBytes, std::size_t nBytes) {
    ::explicit_bzero(pBytes, nBytes);
}

// The terminal is put back by whichever comes first: the prompt's end, or a signal that
// ends kirvo (the thread that takes them calls RestoreTerminal).
EchoOff::EchoOff() {
    // Held until the echo is off, so that RestoreTerminal on another thread cannot run between the
    // saving and the change.
    const std::lock_guard lock(g_terminal);
    // Fails when standard input is no terminal; g_bSaved then stays false and the destructor
    // changes nothing.
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) {
        return;
    }
    g_bSaved = true;
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

EchoOff::~EchoOff() {
    RestoreTerminal();
}

void RestoreTerminal() {
    const std::lock_guard lock(g_terminal);
    if (g_bSaved) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        // Cleared so that a second call, from the destructor or the signal thread, does nothing.
        g_bSaved = false;
    }
}

} // namespace kirvo_cli
