#include "trace_redirect.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kirvo_cli {

TraceToStderr::TraceToStderr(bool bActive) {
    if (!bActive) {
        return;
    }
    std::fflush(stdout);
    m_nSavedStdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (m_nSavedStdout >= 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
}

TraceToStderr::~TraceToStderr() {
    if (m_nSavedStdout < 0) {
        return;
    }
    std::fflush(stdout);
    ::dup2(m_nSavedStdout, STDOUT_FILENO);
    ::close(m_nSavedStdout);
}

} // namespace kirvo_cli
