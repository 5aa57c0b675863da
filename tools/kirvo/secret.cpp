/*
 * Reads a key from a file, a terminal or piped standard input into one buffer, then strips the
 * final line break and checks the length and content. The buffer is reserved once and ends in a
 * zero byte from construction on, so it can be read as a C string at each stage. Key bytes are
 * wiped from the temporary chunk after each append and from the buffer on destruction.
 */
#include "secret.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace kirvo_cli {
namespace {

// Room for the longest key, a CR LF after it and the terminator; never more, so the
// buffer is never reallocated and no copy of the key is left in freed memory.
constexpr std::size_t kCapacity = kMaxKeyBytes + 3;

// Echo off while the key is typed; the terminal is put back however the read ends.
class NoEcho {
public:
    explicit NoEcho(int nTerminal) : m_nTerminal(nTerminal) {
        // Fails when the descriptor is not a terminal; nothing is then changed or put back.
        m_bSaved = ::tcgetattr(nTerminal, &m_saved) == 0;
        if (m_bSaved) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(nTerminal, TCSAFLUSH, &quiet);
        }
    }
    ~NoEcho() {
        if (m_bSaved) {
            ::tcsetattr(m_nTerminal, TCSAFLUSH, &m_saved);
        }
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    int m_nTerminal;
    termios m_saved{};
    bool m_bSaved = false;
};

} // namespace

Secret::Secret() {
    // Append must keep within this reservation: growing past it would move the key and leave the
    // old block unwiped.
    m_bytes.reserve(kCapacity);
    m_bytes.push_back('\0');
}

Secret::~Secret() {
    ::explicit_bzero(m_bytes.data(), m_bytes.size());
}

bool Secret::Append(const char* pBytes, std::size_t nBytes) {
    // The size already counts the terminator, so at most kMaxKeyBytes + 2 bytes of input fit: the
    // longest key with its CR LF.
    if (m_bytes.size() + nBytes > kCapacity) {
        return false;
    }
    // Inserting before the last element keeps the terminator at the end.
    m_bytes.insert(m_bytes.end() - 1, pBytes, pBytes + nBytes);
    return true;
}

std::optional<std::string> Secret::ReadAll(int nFile, bool bOneLine) {
    char chunk[4096];
    for (;;) {
        // For a typed line one byte is taken at a time, so nothing after the line break is
        // consumed.
        const ssize_t nRead = ::read(nFile, chunk, bOneLine ? 1 : sizeof chunk);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            return std::string("cannot read the key: ") + std::strerror(errno);
        }
        if (nRead == 0 || (bOneLine && chunk[0] == '\n')) {
            break;
        }
        // The result is held back so that the chunk is wiped before either way out.
        const bool bRoom = Append(chunk, static_cast<std::size_t>(nRead));
        ::explicit_bzero(chunk, sizeof chunk);
        if (!bRoom) {
            return "the key is longer than " + std::to_string(kMaxKeyBytes) + " bytes";
        }
    }
    return std::nullopt;
}

std::optional<std::string> Secret::Read(const std::optional<std::string>& keyFile) {
    std::optional<std::string> failure;
    if (keyFile) {
        const int nFile = ::open(keyFile->c_str(), O_RDONLY | O_CLOEXEC);
        if (nFile < 0) {
            return "cannot open the key file " + *keyFile + ": " + std::strerror(errno);
        }
        failure = ReadAll(nFile, false);
        ::close(nFile);
    } else if (::isatty(STDIN_FILENO)) {
        std::fputs("Key: ", stderr);
        {
            // The inner scope brings echo back as soon as the read ends, before the line break is
            // printed.
            NoEcho quiet(STDIN_FILENO);
            failure = ReadAll(STDIN_FILENO, true);
        }
        // The user's Enter was not echoed, so the cursor is moved on here.
        std::fputs("\n", stderr);
    } else {
        failure = ReadAll(STDIN_FILENO, false);
    }
    if (failure) {
        return failure;
    }
    // One final line break belongs to the file, not to the key.
    for (const char* pszEnd : {"\r\n", "\n"}) {
        // CR LF has to be tried first: with "abc\r\n", removing just the LF would leave the CR in
        // the key. The loop stops after one match, so "abc\n\n" keeps one LF.
        const std::size_t nEnd = std::strlen(pszEnd);
        if (Size() >= nEnd && std::memcmp(CString() + Size() - nEnd, pszEnd, nEnd) == 0) {
            ::explicit_bzero(m_bytes.data() + Size() - nEnd, nEnd);
            m_bytes.resize(m_bytes.size() - nEnd);
            m_bytes.back() = '\0';
            break;
        }
    }
    // Needed despite the limit in Append, which leaves two bytes of room for a line break: a key
    // one byte too long without a break gets this far.
    if (Size() > kMaxKeyBytes) {
        return "the key is longer than " + std::to_string(kMaxKeyBytes) + " bytes";
    }
    if (Size() == 0) {
        return "the key is empty";
    }
    // A key used as a C string would end early at such a byte.
    if (std::memchr(CString(), '\0', Size()) != nullptr) {
        return "the key holds a NUL byte";
    }
    return std::nullopt;
}

} // namespace kirvo_cli
