#include "conversion/workers.h"

#include "base/open_beneath.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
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
                if (!m_failure) {
                    m_failure = std::move(done.error());
                }
            } else {
                for (std::string& sName : below) {
                    m_queue.push_back(sPath.empty() ? std::move(sName) : sPath + "/" + sName);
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
    std::vector<std::string> m_queue; // last in, first out: depth before breadth
    unsigned m_nBusy = 0;
    std::optional<Refusal> m_failure;
};

} // namespace

unsigned ConversionWorkers() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int nCpus = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return static_cast<unsigned>(std::clamp(nCpus, 2, 8));
}

Result<void> VisitFolders(int nTop, const FolderVisit& visit) {
    return Visitor(nTop, visit).Run();
}

} // namespace torbixd
