// Key material read from a file or standard input, held in one buffer that never moves
// and is wiped when it goes.
#pragma once

#include "kirvo.h"

#include <optional>
#include <string>
#include <vector>

namespace kirvo_cli {

constexpr std::size_t kMaxKeyBytes = KIRVO_MAX_VALUE_BYTES;

class Secret {
public:
    Secret();
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // The key as the zero-terminated string AddEncryptionKey takes.
    const char* CString() const { return m_bytes.data(); }
    std::size_t Size() const { return m_bytes.size() - 1; }

    // From the file, else from standard input: a terminal is asked without echo, with
    // the prompt, and gives one line; a pipe or file gives everything, less one final line
    // break. An error text on failure or when the key is empty, too long, or holds a NUL
    // byte.
    std::optional<std::string> Read(const std::optional<std::string>& keyFile,
                                    const char* pszPrompt = "Key: ");
    // Whether the key was typed at a terminal's prompt.
    bool Typed() const { return m_bTyped; }
    bool SameAs(const Secret& other) const;

    // The key given piece by piece, as a program's output: false once it is too long.
    // Then Check, as Read does.
    bool Add(const char* pBytes, std::size_t nBytes) { return Append(pBytes, nBytes); }
    std::optional<std::string> Check();

private:
    bool Append(const char* pBytes, std::size_t nBytes);
    std::optional<std::string> ReadAll(int nFile, bool bOneLine);
    std::vector<char> m_bytes; // the key and its terminator
    bool m_bTyped = false;
};

} // namespace kirvo_cli
