// torbixd as a child process: started with a private readiness socket, waited for until
// it says READY=1 (or dies, or a minute passes), stopped with SIGTERM (killed when it
// does not end within a minute) or killed. It starts with every signal as the system
// gives it, whatever this process blocks or ignores.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <spawn.h>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace kirvo_cli {

class Service {
public:
    // Runs sProgram with the arguments; its readiness socket is made at sNotifyPath.
    // With a log path its standard error goes there, else it shares this process's.
    // The child's pid goes to started as soon as it runs, so that it can be stopped
    // before it is ready.
    static std::variant<Service, std::string> Start(const std::string& sProgram,
                                                    const std::vector<std::string>& arguments,
                                                    const std::string& sNotifyPath,
                                                    const std::optional<std::string>& logPath,
                                                    const std::function<void(pid_t)>& started = {});
    Service(Service&& other) noexcept;
    Service& operator=(Service&&) = delete;
    ~Service(); // kills a service still running

    // SIGTERM, then waits. The wait status, as waitpid gives it.
    int Stop();
    // SIGKILL, then waits.
    void Kill();
    pid_t Pid() const { return m_nPid; }

private:
    Service(pid_t nPid, int nPidFd) : m_nPid(nPid), m_nPidFd(nPidFd) {}
    int Wait();
    pid_t m_nPid;
    int m_nPidFd;
};

// The directory of this program's executable.
std::string ProgramDirectory();

// Attributes for posix_spawn that give the child the default disposition and an empty
// mask of every signal.
class DefaultSignals {
public:
    DefaultSignals();
    ~DefaultSignals();
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;
    const posix_spawnattr_t* Get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

} // namespace kirvo_cli
