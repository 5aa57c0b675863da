/*
 * Spreads work over a few threads, the calling one included, and reports the first failure after
 * all of them have been joined. VisitFolders keeps a shared stack of folder paths, to which each
 * successful visit adds the subfolders it found; ForEachSideBySide hands out indexes from an
 * atomic counter. Callbacks run concurrently and must guard what they share.
 */
#include "conversion/workers.h"

#include "base/open_beneath.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace torbixd {
namespace {

class Visitor {
public:
    Visitor(int nTop, const FolderVisit& visit) : m_nTop(nTop), m_visit(visit) {}

    Result<void> Run() {
        m_queue.emplace_back();
        std::vector<std::thread> workers;
        for (unsigned i = 1; i < ConversionWorkers(); ++i) {
            workers.emplace_back([this] { Work(); });
        }
        Work();
        for (std::thread& worker : workers) {
            worker.join();
        }
        if (m_failure) {
            return Unexpected(std::move(*m_failure));
        }
        return {};
    }

private:
    // An empty queue alone does not end the walk, since a busy worker may still add folders. It
    // ends when nothing is queued and m_nBusy is 0, or on a failure.
    void Work() {
        std::vector<std::string> below;
        for (;;) {
            std::string sPath;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty() || m_nBusy == 0 || m_failure; });
                if (m_failure || m_queue.empty()) {
                    m_wake.notify_all();
                    return;
                }
                sPath = std::move(m_queue.back());
                m_queue.pop_back();
                ++m_nBusy;
            }
            below.clear();
            Result<void> done;
            const UniqueFd dir = OpenBeneath(m_nTop, sPath, O_RDONLY | O_DIRECTORY | O_NOATIME);
            if (!dir.Valid()) {
                done = ErrnoRefusal(errno, "opening the folder " + sPath);
            } else {
                done = m_visit(dir.Get(), sPath, below);
            }
            std::lock_guard lock(m_mutex);
            if (!done) {
                // Later failures are dropped; folders already being visited run to their end.
                if (!m_failure) {
                    m_failure = std::move(done.error());
                }
            } else {
                for (std::string& sName : below) {
                    m_queue.push_back(sPath.empty() ? std::move(sName) : sPath + "/" + sName);
                }
            }
            // Lowered under the same lock that queued the subfolders, so no worker sees an empty
            // queue and no one busy too early.
            --m_nBusy;
            m_wake.notify_all();
        }
    }

    int m_nTop;
    const FolderVisit& m_visit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_queue; // last in, first out: depth before breadth
    unsigned m_nBusy = 0;
    std::optional<Refusal> m_failure;
};

} // namespace

// Counts the CPUs this thread may run on, held between 2 and 8: 1 gives 2, 16 gives 8, and a
// failed query gives 2.
unsigned ConversionWorkers() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int nCpus = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return static_cast<unsigned>(std::clamp(nCpus, 2, 8));
}

Result<void> VisitFolders(int nTop, const FolderVisit& visit) {
    return Visitor(nTop, visit).Run();
}

Result<void> ForEachSideBySide(std::size_t nCount,
                               const std::function<Result<void>(std::size_t)>& work) {
    std::atomic<std::size_t> nNext{0};
    std::mutex mutex;
    std::optional<Refusal> failure;
    const auto run = [&] {
        for (std::size_t i = nNext++; i < nCount; i = nNext++) {
            if (auto done = work(i); !done) {
                std::lock_guard lock(mutex);
                if (!failure) {
                    failure = std::move(done.error());
                }
                // Stops further indexes from being handed out; those already taken still finish.
                nNext = nCount;
                return;
            }
        }
    };
    std::vector<std::thread> workers;
    // Starts at 1 because the caller runs too: one item starts no thread, and with none run
    // returns at once.
    for (unsigned i = 1; i < std::min<std::size_t>(ConversionWorkers(), nCount); ++i) {
        workers.emplace_back(run);
    }
    run();
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failure) {
        return Unexpected(std::move(*failure));
    }
    return {};
}

} // namespace torbixd
