// The signals that end kirvo (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are taken by a thread of
// their own rather than by a handler, so that what kirvo does on one (put the terminal
// back, say what became of a conversion, clean up after the demo) may take locks, wait
// and talk to torbixd. Then kirvo ends as the signal would have ended it. The same
// thread reports changes of the terminal's size (SIGWINCH). On Windows there is none,
// and only WaitWhileEnding is there (it returns at once).
#pragma once

#include <functional>

namespace kirvo_cli {

// Run first, before any other thread starts: every thread started later, the library's
// too, leaves these signals to the watching thread.
void WatchEndingSignals();

// While one lives, an ending signal calls its function on the watching thread; the
// scopes nest, and each living one's is called, the newest first. When all answer true,
// or none lives, kirvo ends by the signal; a false leaves the main thread to clean up and
// end with EndBySignal. A further SIGINT or SIGQUIT while the main thread cleans up ends
// kirvo at once. A scope that ends while its function runs waits for it.
class OnEndingSignal {
public:
    explicit OnEndingSignal(std::function<bool(int nSignal)> handle);
    ~OnEndingSignal();
    OnEndingSignal(const OnEndingSignal&) = delete;
    OnEndingSignal& operator=(const OnEndingSignal&) = delete;
};

// While one lives, each change of the terminal's size calls its function.
class OnResize {
public:
    explicit OnResize(std::function<void()> resized);
    ~OnResize();
    OnResize(const OnResize&) = delete;
    OnResize& operator=(const OnResize&) = delete;
};

// The ending signal that came, 0 while none has.
int EndingSignal();

// For the main thread after a library call: while an ending signal is being handled,
// waits until it is (kirvo may end meanwhile), so that nothing is written over it.
void WaitWhileEnding();

// Puts the terminal back and ends kirvo by the signal.
[[noreturn]] void EndBySignal(int nSignal);

// "SIGINT"
const char* SignalName(int nSignal);

} // namespace kirvo_cli
