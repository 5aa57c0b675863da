#include "secret.h"

#include "host/host_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kirvo_cli {
namespace {

// Room for the longest key, a CR LF after it and the terminator; never more, so the
// buffer is never reallocated and no copy of the key is left in freed memory.
constexpr std::size_t kCapacity = kMaxKeyBytes + 3;

} // namespace

Secret::Secret() {
    m_bytes.reserve(kCapacity);
    m_bytes.push_back('\0');
}

Secret::~Secret() {
    Wipe(m_bytes.data(), m_bytes.size());
}

bool Secret::Append(const char* pBytes, std::size_t nBytes) {
    if (m_bytes.size() + nBytes > kCapacity) {
        return false;
    }
    m_bytes.insert(m_bytes.end() - 1, pBytes, pBytes + nBytes);
    return true;
}

std::optional<std::string> Secret::ReadAll(int nFile, bool bOneLine) {
    char chunk[4096];
    for (;;) {
        const std::ptrdiff_t nRead = ReadSome(nFile, chunk, bOneLine ? 1 : sizeof chunk);
        if (nRead < 0) {
            return std::string("cannot read the key: ") + std::strerror(errno);
        }
        if (nRead == 0 || (bOneLine && chunk[0] == '\n')) {
            break;
        }
        const bool bRoom = Append(chunk, static_cast<std::size_t>(nRead));
        Wipe(chunk, sizeof chunk);
        if (!bRoom) {
            return "the key is longer than " + std::to_string(kMaxKeyBytes) + " bytes";
        }
    }
    return std::nullopt;
}

bool Secret::SameAs(const Secret& other) const {
    // Both are the user's own, typed twice: no timing to hide.
    return Size() == other.Size() && std::memcmp(CString(), other.CString(), Size()) == 0;
}

std::optional<std::string> Secret::Read(const std::optional<std::string>& keyFile,
                                        const char* pszPrompt) {
    std::optional<std::string> failure;
    if (keyFile) {
        const int nFile = OpenForReading(*keyFile);
        if (nFile < 0) {
            return std::string("cannot open the key file (not shown: it may be a key): ") +
                   std::strerror(errno);
        }
        failure = ReadAll(nFile, false);
        CloseFile(nFile);
    } else if (StdinIsTerminal()) {
        {
            // Echo goes off before the prompt shows: whatever is typed once it shows stays
            // off the screen.
            const EchoOff quiet;
            std::fputs(pszPrompt, stderr);
            failure = ReadAll(StdinForReading(), true);
        }
        std::fputs("\n", stderr);
        m_bTyped = true;
    } else {
        failure = ReadAll(StdinForReading(), false);
    }
    if (failure) {
        return failure;
    }
    return Check();
}

std::optional<std::string> Secret::Check() {
    // One final line break belongs to the file, not to the key.
    for (const char* pszEnd : {"\r\n", "\n"}) {
        const std::size_t nEnd = std::strlen(pszEnd);
        if (Size() >= nEnd && std::memcmp(CString() + Size() - nEnd, pszEnd, nEnd) == 0) {
            Wipe(m_bytes.data() + Size() - nEnd, nEnd);
            m_bytes.resize(m_bytes.size() - nEnd);
            m_bytes.back() = '\0';
            break;
        }
    }
    if (Size() > kMaxKeyBytes) {
        return "the key is longer than " + std::to_string(kMaxKeyBytes) + " bytes";
    }
    if (Size() == 0) {
        return "the key is empty";
    }
    if (std::memchr(CString(), '\0', Size()) != nullptr) {
        return "the key holds a NUL byte";
    }
    return std::nullopt;
}

} // namespace kirvo_cli
