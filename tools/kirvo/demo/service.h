// torbixd as a child process: started with a private readiness socket, waited for until
// it says READY=1 (or dies), stopped with SIGTERM or killed.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace kirvo_cli {

class Service {
public:
    // Runs sProgram with the arguments; its readiness socket is made at sNotifyPath.
    // With a log path its standard error goes there, else it shares this process's.
    static std::variant<Service, std::string> Start(const std::string& sProgram,
                                                    const std::vector<std::string>& arguments,
                                                    const std::string& sNotifyPath,
                                                    const std::optional<std::string>& logPath);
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

} // namespace kirvo_cli
