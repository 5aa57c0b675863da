/*
 * Settles how many pieces of work fit at once by cores and free memory, and shares a batch of them
 * out among threads. No worker has a fixed share: each draws the next index from one atomic
 * counter, so a slow piece holds up only its own thread.
 */
#include "driver/side_by_side.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace torbixd {
namespace {

std::size_t UsableCores() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        return static_cast<std::size_t>(CPU_COUNT(&cpus));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// MemAvailable of /proc/meminfo: what can be had without swapping; 0 when unknown.
std::size_t AvailableBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string sName;
    std::size_t nKiB = 0;
    std::string sUnit;
    while (meminfo >> sName >> nKiB >> sUnit) {
        if (sName == "MemAvailable:") {
            return nKiB * 1024;
        }
    }
    return 0;
}

} // namespace

std::size_t PiecesAtOnce(std::size_t nWanted, std::size_t nBytesEach) {
    std::size_t nAtOnce = std::min(nWanted, UsableCores());
    if (nBytesEach > 0) {
        if (const std::size_t nAvailable = AvailableBytes(); nAvailable > 0) {
            // With 8 pieces wanted, 4 cores and 3 GiB available at 1 GiB each, min(4, 3) gives 3.
            // With less than 1 GiB the division gives 0, which the return lifts to 1.
            nAtOnce = std::min(nAtOnce, nAvailable / nBytesEach);
        }
    }
    return std::max<std::size_t>(nAtOnce, 1);
}

void RunSideBySide(std::size_t nPieces, std::size_t nAtOnce,
                   const std::function<void(std::size_t)>& fnPiece) {
    std::atomic<std::size_t> nNext{0};
    const auto Work = [&] {
        for (std::size_t n; (n = nNext.fetch_add(1)) < nPieces;) {
            fnPiece(n);
        }
    };
    std::vector<std::thread> helpers;
    // Counts from 1 because the calling thread is a worker too: nAtOnce of 4 starts 3 helpers.
    for (std::size_t n = 1; n < std::min(nAtOnce, nPieces); ++n) {
        try {
            helpers.emplace_back(Work);
        } catch (const std::system_error&) {
            break; // no thread to be had: fewer run at once, all the same
        }
    }
    Work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

} // namespace torbixd
