/*
 * Walks a folder tree with several threads that share one stack of folders and work, m_queue. Each
 * thread in Work pops an item, opens the folder or runs the work without holding the lock, then
 * pushes what the visit left in Below. The walk ends when the stack is empty with no item in hand,
 * or at the first failure, which Run returns after joining the threads. VisitFolders makes one
 * Visitor for each walk.
 */
#include "conversion/workers.h"

#include "base/open_beneath.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace torbixd {
namespace {

class Visitor {
public:
    Visitor(int nTop, const FolderVisit& visit) : m_nTop(nTop), m_visit(visit) {}

    Result<void> Run() {
        // The first item has no parent, path or name, so Work starts from m_nTop and the visit
        // gets an empty path.
        m_queue.emplace_back();
        std::vector<std::thread> workers;
        // Counts from 1 because the calling thread works too: with four workers, three threads are
        // started.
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
    // A folder to open by its name in pDir (the top when there is none), or work given the
    // open folder pDir.
    struct Item {
        std::shared_ptr<const UniqueFd> pDir;
        std::string sPath;
        std::size_t nName = 0; // where the folder's own name starts in sPath
        std::function<Result<void>(int nDir)> work;
    };

    void Work() {
        Below below;
        for (;;) {
            Item item;
            {
                std::unique_lock lock(m_mutex);
                // An empty stack is not the end while an item is in hand, as its visit may still
                // push subfolders.
                m_wake.wait(lock, [this] { return !m_queue.empty() || m_nBusy == 0 || m_failure; });
                if (m_failure || m_queue.empty()) {
                    m_wake.notify_all();
                    return;
                }
                item = std::move(m_queue.back());
                m_queue.pop_back();
                // Raised under the lock that took the item, or another worker could see an empty
                // stack with nobody busy and leave early.
                ++m_nBusy;
            }
            below.folders.clear();
            below.work.clear();
            Result<void> done;
            std::shared_ptr<const UniqueFd> pDir;
            if (item.work) {
                done = item.work(item.pDir->Get());
            } else {
                const std::string_view svName = std::string_view(item.sPath).substr(item.nName);
                pDir = std::make_shared<const UniqueFd>(
                    OpenBeneath(item.pDir ? item.pDir->Get() : m_nTop, svName,
                                O_RDONLY | O_DIRECTORY | O_NOATIME));
                done = pDir->Valid() ? m_visit(pDir->Get(), item.sPath, below)
                                     : ErrnoRefusal(errno, "opening the folder " + item.sPath);
            }
            item.pDir.reset(); // held no longer than its children wait
            item.work = nullptr;
            std::lock_guard lock(m_mutex);
            if (!done) {
                if (!m_failure) {
                    m_failure = std::move(done.error());
                }
            } else if (pDir) {
                const std::string& sPath = item.sPath;
                for (std::string& sName : below.folders) {
                    std::string sChild = sPath.empty() ? sName : sPath + "/" + sName;
                    // For the path "a/b" and the name "b" this is 3 - 1 = 2, so that only "b" is
                    // opened in the parent.
                    const std::size_t nName = sChild.size() - sName.size();
                    m_queue.push_back({pDir, std::move(sChild), nName, nullptr});
                }
                // Last in, first out: the work is done before the folders, and lets go of
                // the folder sooner.
                for (auto& work : below.work) {
                    m_queue.push_back({pDir, {}, 0, std::move(work)});
                }
            }
            --m_nBusy;
            m_wake.notify_all();
        }
    }

    int m_nTop;
    const FolderVisit& m_visit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Item> m_queue; // last in, first out: depth before breadth
    unsigned m_nBusy = 0;
    std::optional<Refusal> m_failure;
};

} // namespace

unsigned ConversionWorkers() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // If the affinity cannot be read, one CPU is assumed, which the clamp turns into two workers.
    const int nCpus = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return static_cast<unsigned>(std::clamp(nCpus, 2, 8));
}

Result<void> VisitFolders(int nTop, const FolderVisit& visit) {
    return Visitor(nTop, visit).Run();
}

} // namespace torbixd
