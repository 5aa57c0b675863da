/*
 * Gives the host its POSIX file, terminal and memory-wiping calls. EchoOff keeps the terminal
 * settings in file-level variables rather than in the object, so two of them must not be alive at
 * once: the second would save the already quiet settings.
 */
#include "host_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kirvo_cli {
namespace {

termios g_saved{};
bool g_bSaved = false;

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

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

int StdinForReading() {
    return STDIN_FILENO;
}

std::ptrdiff_t ReadSome(int nFile, char* pBytes, std::size_t nBytes) {
    for (;;) {
        const ssize_t nRead = ::read(nFile, pBytes, nBytes);
        // A read interrupted by a signal is repeated; other errors return -1 with errno left for
        // the caller.
        if (nRead >= 0 || errno != EINTR) {
            return nRead;
        }
    }
}

void Wipe(void* pBytes, std::size_t nBytes) {
    ::explicit_bzero(pBytes, nBytes);
}

EchoOff::EchoOff() {
    // Where standard input is no terminal this fails, and both constructor and destructor then
    // leave it alone.
    g_bSaved = ::tcgetattr(STDIN_FILENO, &g_saved) == 0;
    if (g_bSaved) {
        termios quiet = g_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
}

EchoOff::~EchoOff() {
    if (g_bSaved) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_bSaved = false;
    }
}

} // namespace kirvo_cli
