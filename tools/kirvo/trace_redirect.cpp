/*
 * Points descriptor 1 at standard error and restores it on destruction, flushing stdout before
 * each switch so that buffered text goes where it was meant to. A saved descriptor of -1, whether
 * from an inactive object or a failed save, means there is nothing to undo.
 */
#include "trace_redirect.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kirvo_cli {
namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

#if defined(_WIN32)
// The library shares this program's C runtime, so its printf follows descriptor 1 too.
int SaveStdout() {
    return ::_dup(kStdout);
}
void PointStdoutAt(int nFile) {
    ::_dup2(nFile, kStdout);
}
void CloseSaved(int nFile) {
    ::_close(nFile);
}
#else
int SaveStdout() {
    // Starting from 3 keeps the copy clear of the standard descriptors, and close-on-exec keeps it
    // out of programs started meanwhile.
    return ::fcntl(kStdout, F_DUPFD_CLOEXEC, 3);
}
void PointStdoutAt(int nFile) {
    ::dup2(nFile, kStdout);
}
void CloseSaved(int nFile) {
    ::close(nFile);
}
#endif

} // namespace

TraceToStderr::TraceToStderr(bool bActive) {
    if (!bActive) {
        return;
    }
    std::fflush(stdout);
    m_nSavedStdout = SaveStdout();
    if (m_nSavedStdout >= 0) {
        PointStdoutAt(kStderr);
    }
}

TraceToStderr::~TraceToStderr() {
    if (m_nSavedStdout < 0) {
        return;
    }
    std::fflush(stdout);
    PointStdoutAt(m_nSavedStdout);
    CloseSaved(m_nSavedStdout);
}

} // namespace kirvo_cli
