/*
 * Turns ending signals and terminal resizes into ordinary function calls on one detached thread,
 * which takes them with sigwait. An ending signal runs the registered functions, newest first, and
 * then ends the process by that signal, unless one of them returns false and so leaves the ending
 * to the main thread. g_mutex guards the shared state and g_running keeps registrations in place
 * during a run; where both are taken, g_running comes first.
 */
#include "ending_signals.h"

#include "host/host_input.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace kirvo_cli {
namespace {

enum class Ending { kNone, kHandling, kByMain };

std::mutex g_running;
std::mutex g_mutex;
std::condition_variable g_handled;
std::vector<std::function<bool(int)>> g_handlers; // the newest last
std::function<void()> g_resized;
Ending g_ending = Ending::kNone;
int g_nSignal = 0;

sigset_t Watched() {
    sigset_t set;
    sigemptyset(&set);
    for (const int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) {
        sigaddset(&set, nSignal);
    }
    return set;
}

void Handle(int nSignal) {
    {
        const std::lock_guard lock(g_mutex);
        // An earlier signal was left to the main thread: a further SIGINT or SIGQUIT ends the
        // process at once, a further SIGTERM or SIGHUP is dropped.
        if (g_ending != Ending::kNone) {
            if (nSignal == SIGINT || nSignal == SIGQUIT) {
                EndBySignal(nSignal);
            }
            return;
        }
        g_ending = Ending::kHandling;
        g_nSignal = nSignal;
    }
    bool bEnd = true;
    {
        // Held while the functions run: their scopes cannot end meanwhile.
        const std::lock_guard running(g_running);
        std::vector<std::function<bool(int)>> handlers;
        {
            // Copied so that g_mutex is free while the functions run, and they may call
            // EndingSignal.
            const std::lock_guard lock(g_mutex);
            handlers = g_handlers;
        }
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
            // The call stands before && so that each function runs even after one has returned
            // false.
            bEnd = (*it)(nSignal) && bEnd;
        }
    }
    if (bEnd) {
        EndBySignal(nSignal);
    }
    const std::lock_guard lock(g_mutex);
    g_ending = Ending::kByMain;
    g_handled.notify_all();
}

void Watch() {
    const sigset_t set = Watched();
    for (;;) {
        int nSignal = 0;
        if (::sigwait(&set, &nSignal) != 0) {
            continue;
        }
        if (nSignal != SIGWINCH) {
            Handle(nSignal);
            continue;
        }
        const std::lock_guard lock(g_mutex);
        if (g_resized) {
            g_resized();
        }
    }
}

} // namespace

// Call before starting other threads: they inherit the mask, and one with these signals unblocked
// could receive them instead of sigwait.
void WatchEndingSignals() {
    const sigset_t set = Watched();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Watch).detach();
}

OnEndingSignal::OnEndingSignal(std::function<bool(int)> handle) {
    const std::lock_guard running(g_running);
    const std::lock_guard lock(g_mutex);
    g_handlers.push_back(std::move(handle));
}

OnEndingSignal::~OnEndingSignal() {
    const std::lock_guard running(g_running);
    const std::lock_guard lock(g_mutex);
    // Takes off the newest entry, so these objects must end in reverse order of creation.
    g_handlers.pop_back();
}

OnResize::OnResize(std::function<void()> resized) {
    const std::lock_guard lock(g_mutex);
    g_resized = std::move(resized);
}

OnResize::~OnResize() {
    const std::lock_guard lock(g_mutex);
    g_resized = nullptr;
}

int EndingSignal() {
    const std::lock_guard lock(g_mutex);
    return g_nSignal;
}

void WaitWhileEnding() {
    std::unique_lock lock(g_mutex);
    g_handled.wait(lock, [] { return g_ending != Ending::kHandling; });
}

void EndBySignal(int nSignal) {
    RestoreTerminal();
    ::signal(nSignal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(nSignal);
    // Reached only if raise returns; SIGINT, 2, then gives 130.
    std::_Exit(128 + nSignal);
}

const char* SignalName(int nSignal) {
    switch (nSignal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "a signal";
    }
}

} // namespace kirvo_cli
