// How far a running conversion is, read by other threads while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace torbixd {

enum class Phase : std::uint32_t { Measuring, Copying, Swapping, Removing, Done };

struct Progress {
    std::atomic<Phase> phase{Phase::Measuring};
    std::atomic<std::uint64_t> nEntriesTotal{0};
    std::atomic<std::uint64_t> nBytesTotal{0};
    std::atomic<std::uint64_t> nEntriesDone{0};
    std::atomic<std::uint64_t> nBytesDone{0};
};

// Called with a fixed name at each step and after each entry copied or removed, so that
// a test can stop the process at any of them. Empty in service.
using PausePoint = std::function<void(const char* pszPoint)>;

inline void Pause(const PausePoint& pause, const char* pszPoint) {
    if (pause) {
        pause(pszPoint);
    }
}

} // namespace torbixd
