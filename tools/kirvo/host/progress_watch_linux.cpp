/*
 * Follows torbixd's conversion of one folder while the main thread waits in the library. A worker
 * thread asks for the figures, notes them in State and draws the line; the signal thread steps in
 * through two callbacks, one for an ending signal and one for a resize. The callbacks must be
 * withdrawn before the worker is stopped and State is freed, which Retire does for both Finish and
 * the destructor. State's mutex is never held while torbixd is being asked.
 */
#include "progress_watch.h"

#include "host/ending_signals.h"
#include "host/control_query.h"
#include "host/folder_path.h"
#include "host/progress_line.h"
#include "protocol/device_directory.h"
#include "protocol/frame.h"
#include "protocol/progress_record.h"
#include "protocol/unix_address.h"
#include "protocol/wire.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kirvo_cli {
namespace {

using Clock = std::chrono::steady_clock;
using kirvo::ConversionPhase;

constexpr std::uint32_t kCapacity = 64 << 10;

// An answer without held figures is still an answer: torbixd spoke, but named no conversion of
// this folder.
struct Answer {
    bool bAnswered = false;              // false: torbixd could not be asked, or was silent
    std::optional<ProgressFigures> held; // the folder's conversion, if torbixd reports one
};

// One question; a silent torbixd is no answer (control_query.h).
Answer Ask(const std::string& sPath) {
    Answer answer;
    const auto output = AskControlDevice(kirvo::IOCTL_CONVERSION_PROGRESS, {}, kCapacity);
    const auto running = output ? kirvo::DecodeConversionProgress(*output) : std::nullopt;
    // No output and output that cannot be decoded both count as no answer.
    if (!running) {
        return answer;
    }
    answer.bAnswered = true;
    // There is no early exit, so if the folder is listed twice the later record counts.
    for (const kirvo::ConversionProgress& progress : *running) {
        if (progress.sFolder == sPath) {
            answer.held = ProgressFigures{static_cast<ConversionPhase>(progress.nPhase),
                                          progress.nEntriesDone, progress.nEntriesTotal,
                                          progress.nBytesDone, progress.nBytesTotal};
        }
    }
    return answer;
}

// Relies on the order of the enum: the phases with work under way must come before Done.
bool IsRunning(ConversionPhase phase) {
    return phase < ConversionPhase::Done;
}

// The library's connections to the devices: shut, so that torbixd sees the client gone
// while kirvo still runs to ask what became of the conversion.
void HangUpDevices() {
    // The final slash makes the prefix match only sockets inside the directory, not a neighbour
    // whose name merely begins the same.
    const std::string sPrefix = kirvo::platform::DeviceDirectory() + "/";
    DIR* pDir = ::opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return;
    }
    std::vector<int> sockets;
    while (const dirent* pEntry = ::readdir(pDir)) {
        char* pEnd = nullptr;
        const long nFd = std::strtol(pEntry->d_name, &pEnd, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that reads this very
        // listing.
        if (*pEnd != '\0' || pEnd == pEntry->d_name || nFd == ::dirfd(pDir)) {
            continue;
        }
        // Zeroed, so that a peer without a name leaves an empty path, which does not match the
        // prefix. Descriptors that are not connected sockets fail in getpeername.
        sockaddr_un peer{};
        socklen_t nLength = sizeof peer;
        if (::getpeername(static_cast<int>(nFd), reinterpret_cast<sockaddr*>(&peer), &nLength) ==
                0 &&
            peer.sun_family == AF_UNIX && std::string(peer.sun_path).rfind(sPrefix, 0) == 0) {
            sockets.push_back(static_cast<int>(nFd));
        }
    }
    ::closedir(pDir);
    // Shut but not closed: the descriptors still belong to the library, and a number freed here
    // could be reused while its call is using it.
    for (const int nSocket : sockets) {
        ::shutdown(nSocket, SHUT_RDWR);
    }
}

// Falls back to 80 columns when standard error is no terminal or reports no width.
std::size_t TerminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace

struct ProgressWatch::State {
    std::string sPath;  // resolved, as torbixd names it
    std::string sGiven; // as the user wrote it

    bool bDraw = false;
    std::mutex mutex;
    std::condition_variable wake;
    bool bStop = false;
    bool bRedraw = false;
    bool bDrawn = false;
    bool bSilent = false; // torbixd did not answer: not asked again
    bool bSeenRunning = false;
    std::optional<ProgressFigures> last;
    Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> copyStart, copyEnd;
    std::uint64_t nBytesAtCopyStart = 0;
    std::thread thread;
    std::optional<OnEndingSignal> onSignal;
    std::optional<OnResize> onResize;

    // The call is over: a signal now ends kirvo as it would (one being handled ends it
    // here), and the line goes.
    void Retire() {
        // First, because this waits for an Interrupted under way; otherwise both threads could
        // join the worker at once. The mutex must not be held here: the resize callback takes it
        // while holding the lock that onResize.reset needs.
        onSignal.reset();
        onResize.reset();
        Stop();
    }

    // The copy's rate, frozen once the copy is over: from the first sight of the copy
    // on, or while that is too recent, from the call's start.
    double CopyRate(const ProgressFigures& figures) const {
        const Clock::time_point until = copyEnd.value_or(Clock::now());
        const auto Seconds = [until](Clock::time_point from) {
            return std::chrono::duration<double>(until - from).count();
        };
        // If the copy was first seen at 100 MiB and stands at 300 MiB 4 seconds later, the rate is
        // 50 MiB a second. Counting from the first sight leaves out what was copied before it.
        if (copyStart && Seconds(*copyStart) > 0.2) {
            return double(figures.nBytesDone - nBytesAtCopyStart) / Seconds(*copyStart);
        }
        // Too early for any estimate, it gives 0, which ProgressLine takes as unknown.
        return Seconds(start) > 0.05 ? double(figures.nBytesDone) / Seconds(start) : 0;
    }

    // Needs the mutex held. The first sight of the copy and of its end are kept; later figures
    // replace only last.
    void Note(const ProgressFigures& figures) {
        if (figures.phase == ConversionPhase::Copying && !copyStart) {
            copyStart = Clock::now();
            nBytesAtCopyStart = figures.nBytesDone;
        }
        if (figures.phase > ConversionPhase::Copying && !copyEnd) {
            copyEnd = Clock::now();
        }
        bSeenRunning = bSeenRunning || IsRunning(figures.phase);
        last = figures;
    }

    void Draw() {
        // A conversion first seen when already finished draws nothing.
        if (!bDraw || !last || !bSeenRunning) {
            return;
        }
        const std::string sLine = ProgressLine(*last, CopyRate(*last), TerminalColumns());
        // Returns to the line's start and erases what a longer earlier text left behind it.
        std::fprintf(stderr, "\r%s\033[K", sLine.c_str());
        std::fflush(stderr);
        bDrawn = true;
    }

    void Clear() {
        if (bDrawn) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            bDrawn = false;
        }
    }

    // False once torbixd did not answer.
    bool Look() {
        // Asked before the lock is taken: the wait for torbixd would otherwise hold up the resize
        // callback, which needs the mutex.
        const Answer answer = Ask(sPath);
        const std::lock_guard lock(mutex);
        if (!answer.bAnswered) {
            bSilent = true;
            return false;
        }
        // When the folder is no longer reported, the last known figures stay.
        if (answer.held) {
            Note(*answer.held);
        }
        return true;
    }

    void Run() {
        std::unique_lock lock(mutex);
        while (!bStop && !bSilent) {
            // Look takes the mutex itself, so it must be free here. Draw then needs it held again.
            lock.unlock();
            Look();
            lock.lock();
            Draw();
            bRedraw = false;
            // Waits a quarter of a second between questions; Stop or a resize ends the wait early,
            // and the predicate keeps a notification sent beforehand from being lost.
            wake.wait_for(lock, std::chrono::milliseconds(250),
                          [this] { return bStop || bRedraw; });
            if (bRedraw && !bStop) {
                Draw(); // the terminal's size changed: drawn again at once
                bRedraw = false;
            }
        }
    }

    // May be called again: a joined thread is not joined twice, and Clear does nothing once the
    // line is gone. The join comes before the clearing, so the worker cannot draw the line anew.
    void Stop() {
        {
            const std::lock_guard lock(mutex);
            bStop = true;
        }
        wake.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
        const std::lock_guard lock(mutex);
        Clear();
    }

    // On an ending signal while the call waits: torbixd is told by the hang-up,
    // and decides; what it decided is said before kirvo ends.
    void Interrupted(int nSignal) {
        Stop();
        if (!bSilent) {
            // One more question before the hang-up, to catch a conversion that began since the
            // last one.
            Look();
        }
        const bool bOurs = bSeenRunning || (last && IsRunning(last->phase));
        HangUpDevices();
        if (!bOurs || bSilent) {
            return;
        }
        const std::string sBy = std::string("kirvo: ") + SignalName(nSignal);
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(kirvo::frame::kSilenceLimitMs);
        // Asks every 50 ms until the outcome is known, the time is up or torbixd falls silent; the
        // last two lead to the message at the end.
        while (Clock::now() < deadline && Look() && last) {
            // Tested before the comparison below, so that a cancelled conversion is not reported
            // as completing, wherever Cancelled stands in the enum.
            if (last->phase == ConversionPhase::Cancelled) {
                std::fprintf(stderr,
                             "%s before the swap: the conversion of %s is cancelled, and torbixd "
                             "puts the folder back as it was\n",
                             sBy.c_str(), sGiven.c_str());
                return;
            }
            if (last->phase >= ConversionPhase::Swapping) {
                std::fprintf(stderr, "%s after the swap: torbixd completes the conversion of %s\n",
                             sBy.c_str(), sGiven.c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "%s: torbixd did not say what became of the conversion of %s\n",
                     sBy.c_str(), sGiven.c_str());
    }
};

ProgressWatch::ProgressWatch(const std::string& sPath) : m_pState(std::make_unique<State>()) {
    State* pState = m_pState.get();
    pState->sPath = ResolvedFolder(sPath);
    pState->sGiven = sPath;
    pState->bDraw = ::isatty(STDERR_FILENO) != 0;
    // The callbacks hold a plain pointer to State, which stays valid because State lives on the
    // heap and Retire withdraws them before it is freed.
    pState->onSignal.emplace([pState](int nSignal) {
        pState->Interrupted(nSignal);
        return true;
    });
    pState->onResize.emplace([pState] {
        {
            const std::lock_guard lock(pState->mutex);
            pState->bRedraw = true;
        }
        pState->wake.notify_all();
    });
    // Started last, when the paths and bDraw that it reads without the lock are set.
    pState->thread = std::thread([pState] { pState->Run(); });
}

ProgressWatch::~ProgressWatch() {
    m_pState->Retire();
}

// The worker is joined by Retire before the last question, so State is read here without the lock.
// The destructor's second Retire finds nothing left to do.
std::optional<ConversionTotals> ProgressWatch::Finish(bool bSucceeded) {
    State& state = *m_pState;
    state.Retire();
    if (!state.bSilent) {
        state.Look();
    }
    // One too quick to be seen running is seen done.
    if (!state.last || !(state.bSeenRunning || bSucceeded)) {
        return std::nullopt;
    }
    if (bSucceeded && state.bDraw) {
        const double nSeconds = std::chrono::duration<double>(Clock::now() - state.start).count();
        std::fprintf(stderr, "%s\n", SummaryLine(*state.last, nSeconds, TerminalColumns()).c_str());
    }
    return ConversionTotals{state.last->nEntriesTotal, state.last->nBytesTotal};
}

} // namespace kirvo_cli
