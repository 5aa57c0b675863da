// The library writes its trace to standard output. This points descriptor 1 elsewhere for
// as long as it lives, so that standard output is left to the host's own answer.
#pragma once

#include <string>

namespace kirvo_cli {

// The trace into a scratch file, read back when the call is over: the host shows it
// (--trace) and finds the reason of a failure in it.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Puts standard output back and gives what was written meanwhile.
    std::string Finish();

private:
    int m_nSavedStdout = -1;
    int m_nScratch = -1;
};

} // namespace kirvo_cli
