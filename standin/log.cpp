#include "log.h"

#include <climits>
#include <unistd.h>

namespace torbixd {
namespace {

// Lines held by the LogBatch in force, if one is.
std::string* g_pHeld = nullptr;

void WriteAll(const std::string& sText) {
    std::size_t nDone = 0;
    while (nDone < sText.size()) {
        const ssize_t nWritten = ::write(STDERR_FILENO, sText.data() + nDone, sText.size() - nDone);
        if (nWritten <= 0) {
            return;
        }
        nDone += static_cast<std::size_t>(nWritten);
    }
}

} // namespace

void LogLine(const std::string& sLine) {
    const std::string sText = "torbixd: " + sLine + "\n";
    if (g_pHeld == nullptr) {
        WriteAll(sText);
        return;
    }
    // Up to PIPE_BUF bytes go out in one write that a pipe keeps whole, so held lines
    // never mix with those of neighbours on the same stream either.
    if (!g_pHeld->empty() && g_pHeld->size() + sText.size() > PIPE_BUF) {
        WriteAll(*g_pHeld);
        g_pHeld->clear();
    }
    g_pHeld->append(sText);
}

void FlushLog() {
    if (g_pHeld != nullptr && !g_pHeld->empty()) {
        WriteAll(*g_pHeld);
        g_pHeld->clear();
    }
}

LogBatch::LogBatch() {
    g_pHeld = &m_sHeld;
}

LogBatch::~LogBatch() {
    g_pHeld = nullptr;
    WriteAll(m_sHeld);
}

} // namespace torbixd
