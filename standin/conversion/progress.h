// How far a running conversion is, read by other threads while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace torbixd {

// In order; Cancelled is set instead of the next phase when the client hung up before
// the swap.
enum class Phase : std::uint32_t {
    Measuring,
    Copying,
    Flushing,
    Swapping,
    Removing,
    Done,
    Cancelled
};

struct Progress {
    std::atomic<Phase> phase{Phase::Measuring};
    std::atomic<std::uint64_t> nEntriesTotal{0};
    std::atomic<std::uint64_t> nBytesTotal{0};
    std::atomic<std::uint64_t> nEntriesDone{0};
    std::atomic<std::uint64_t> nBytesDone{0};
};

// From another thread, when the client that asked has gone: before the swap the
// conversion stops and is undone, after it the conversion goes on. True when cancelled.
inline bool Cancel(Progress& progress) {
    Phase phase = progress.phase.load();
    while (phase < Phase::Swapping) {
        if (progress.phase.compare_exchange_weak(phase, Phase::Cancelled)) {
            return true;
        }
    }
    return false;
}

// The conversion's own step into the next phase; false when it was cancelled first.
inline bool Enter(Progress& progress, Phase next) {
    Phase phase = progress.phase.load();
    while (phase != Phase::Cancelled) {
        if (progress.phase.compare_exchange_weak(phase, next)) {
            return true;
        }
    }
    return false;
}

inline bool Cancelled(const Progress& progress) {
    return progress.phase.load() == Phase::Cancelled;
}

// Called with a fixed name at each step and after each entry copied or removed, so that
// a test can stop the process at any of them. Empty in service.
using PausePoint = std::function<void(const char* pszPoint)>;

inline void Pause(const PausePoint& pause, const char* pszPoint) {
    if (pause) {
        pause(pszPoint);
    }
}

} // namespace torbixd
