// Points standard output at standard error for as long as it lives, so the library's
// trace leaves standard output to the host's own JSON.
#pragma once

namespace kirvo_cli {

class TraceToStderr {
public:
    explicit TraceToStderr(bool bActive);
    ~TraceToStderr();
    TraceToStderr(const TraceToStderr&) = delete;
    TraceToStderr& operator=(const TraceToStderr&) = delete;

private:
    int m_nSavedStdout = -1;
};

} // namespace kirvo_cli
