#include "own_process.h"

#include <atomic>
#include <pthread.h>
#include <unistd.h>

namespace kirvo::platform {

namespace {

std::atomic<pid_t> g_nOwnProcess{0};

} // namespace

pid_t OwnProcess() {
    pid_t nProcess = g_nOwnProcess.load(std::memory_order_relaxed);
    if (nProcess == 0) {
        // Without the fork handler a kept id could outlive its process, so none is kept.
        static const bool bRegistered =
            ::pthread_atfork(nullptr, nullptr, [] { g_nOwnProcess.store(0); }) == 0;
        nProcess = ::getpid();
        if (bRegistered) {
            g_nOwnProcess.store(nProcess, std::memory_order_relaxed);
        }
    }
    return nProcess;
}

} // namespace kirvo::platform
