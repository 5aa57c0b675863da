#include "capture.h"

#include <cstdio>
#include <stdexcept>

#if defined(_WIN32)
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace kirvo::test {
namespace {

#if defined(_WIN32)
// The C runtime's tmpfile makes its files in the root of the current drive under names
// that programs running side by side share; a unique name in the temporary folder serves
// instead, and "D" removes the file when it is closed.
std::FILE* TemporaryFile() {
    wchar_t szFolder[MAX_PATH];
    wchar_t szPath[MAX_PATH];
    if (GetTempPathW(MAX_PATH, szFolder) == 0 ||
        GetTempFileNameW(szFolder, L"kvo", 0, szPath) == 0) {
        return nullptr;
    }
    return _wfopen(szPath, L"w+bD");
}
#else
std::FILE* TemporaryFile() {
    return std::tmpfile();
}
#endif

} // namespace

std::string CaptureStdoutBytes(const std::function<void()>& body) {
    std::fflush(stdout);
    std::FILE* pFile = TemporaryFile();
    if (pFile == nullptr) {
        throw std::runtime_error("no temporary file for standard output");
    }
    const int nSaved = dup(fileno(stdout));
    dup2(fileno(pFile), fileno(stdout));
#if defined(_WIN32)
    // The descriptor took the temporary file's binary mode; a console or a redirected
    // standard output is in text mode.
    _setmode(fileno(stdout), _O_TEXT);
#endif
    body();
    std::fflush(stdout);
    dup2(nSaved, fileno(stdout));
    ::close(nSaved);

    std::string text;
    std::rewind(pFile);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pFile)) > 0;) {
        text.append(buffer, n);
    }
    std::fclose(pFile);
    return text;
}

std::string CaptureStdout(const std::function<void()>& body) {
    std::string text = CaptureStdoutBytes(body);
#if defined(_WIN32)
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            plain += text[i];
        }
    }
    text.swap(plain);
#endif
    return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    while (nStart < text.size()) {
        const std::size_t nEnd = text.find('\n', nStart);
        if (nEnd == std::string::npos) {
            lines.push_back(text.substr(nStart));
            break;
        }
        lines.push_back(text.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return lines;
}

std::string MaskHandles(const std::string& text) {
    static const std::string kLabel = "Checking handle status: ";
    std::string masked = text;
    for (std::size_t n = 0; (n = masked.find(kLabel, n)) != std::string::npos;) {
        n += kLabel.size();
        if (masked.size() - n >= 16 && masked.find_first_not_of("0123456789ABCDEF", n) >= n + 16) {
            masked.replace(n, 16, "<handle>");
        }
    }
    return masked;
}

} // namespace kirvo::test
