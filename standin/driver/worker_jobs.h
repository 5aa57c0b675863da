// Work that takes long, each piece on a thread of its own, so that the event loop keeps
// serving every other client meanwhile. The loop learns of finished work through Fd().
#pragma once

#include "driver/volume_backend.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace torbixd {

class Jobs {
public:
    Jobs();
    // Waits for the work still running: it keeps its own journal, but a conversion that
    // can finish should.
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Readable once some work has finished; -1 when it could not be made.
    int Fd() const { return m_nFd; }
    // Starts the work; its number.
    std::uint64_t Start(std::function<Finished()> work);
    // The work that has finished since the last call, by number.
    std::vector<std::pair<std::uint64_t, Finished>> TakeFinished();

private:
    struct Job {
        std::thread thread;
        std::optional<Finished> result;
    };

    int m_nFd = -1;
    std::uint64_t m_nNext = 1;
    std::mutex m_mutex;
    std::map<std::uint64_t, Job> m_jobs;
    std::vector<std::uint64_t> m_finished;
};

} // namespace torbixd
