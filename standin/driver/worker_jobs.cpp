/*
 * Runs each piece of work on its own thread; the worker files its result and number under the
 * mutex, then signals the eventfd that the event loop watches.
 */
#include "driver/worker_jobs.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace torbixd {

Jobs::Jobs() : m_nFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Jobs::~Jobs() {
    // Emptied under the lock but joined outside it: a worker needs the mutex to finish, so joining
    // with it held would deadlock.
    std::map<std::uint64_t, Job> jobs;
    {
        const std::lock_guard lock(m_mutex);
        jobs.swap(m_jobs);
    }
    for (auto& [nJob, job] : jobs) {
        job.thread.join();
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
}

std::uint64_t Jobs::Start(std::function<Finished()> work) {
    // Held until job.thread is assigned: a quick worker waits at the same mutex, so its job cannot
    // be taken before it has its thread.
    const std::lock_guard lock(m_mutex);
    const std::uint64_t nJob = m_nNext++;
    Job& job = m_jobs[nJob];
    job.thread = std::thread([this, nJob, work = std::move(work)] {
        Finished result = work();
        {
            const std::lock_guard done(m_mutex);
            const auto found = m_jobs.find(nJob);
            if (found == m_jobs.end()) {
                return; // shutting down: nobody waits for the answer
            }
            found->second.result = std::move(result);
            m_finished.push_back(nJob);
        }
        const std::uint64_t nOne = 1;
        [[maybe_unused]] const ssize_t nWritten = ::write(m_nFd, &nOne, sizeof nOne);
    });
    return nJob;
}

std::vector<std::pair<std::uint64_t, Finished>> Jobs::TakeFinished() {
    std::uint64_t nCount = 0;
    // The counter is reset before the queue is read. Work that finishes in between signals again,
    // at worst for a queue already emptied.
    [[maybe_unused]] const ssize_t nRead = ::read(m_nFd, &nCount, sizeof nCount);
    std::vector<std::pair<std::uint64_t, Finished>> finished;
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(m_mutex);
        for (const std::uint64_t nJob : m_finished) {
            auto found = m_jobs.find(nJob);
            finished.emplace_back(nJob, std::move(*found->second.result));
            threads.push_back(std::move(found->second.thread));
            m_jobs.erase(found);
        }
        m_finished.clear();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return finished;
}

} // namespace torbixd
