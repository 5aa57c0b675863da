/*
 * Runs a child program and learns from a datagram when it is ready for use. Start binds the socket
 * first, spawns the child with NOTIFY_SOCKET naming it, then watches that socket and a pidfd
 * together, so that a child that dies early is noticed at once. The Service returned owns the
 * process: Stop and Kill both end in Wait, which reaps the child and clears the pid, and a cleared
 * pid tells the destructor that nothing is left to kill.
 */
#include "service.h"

#include "protocol/unix_address.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kirvo_cli {
namespace {

std::string Failed(const std::string& sWhat) {
    return sWhat + ": " + std::strerror(errno);
}

// A datagram socket at sPath that the child's READY=1 arrives on.
std::variant<int, std::string> BindNotifySocket(const std::string& sPath) {
    const auto address = kirvo::UnixAddress(sPath);
    if (!address) {
        return "the readiness socket path " + sPath + " is too long";
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0 ||
        ::bind(nSocket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        // The message is made before close, which may change errno.
        const std::string sWhy = Failed("cannot make the readiness socket " + sPath);
        if (nSocket >= 0) {
            ::close(nSocket);
        }
        return sWhy;
    }
    return nSocket;
}

constexpr int kLimitMs = 60000;

// True on READY=1; false when the child exited first, or stayed silent a minute.
bool AwaitReady(int nNotify, int nPidFd) {
    pollfd watched[2] = {{nNotify, POLLIN, 0}, {nPidFd, POLLIN, 0}};
    for (;;) {
        const int nReady = ::poll(watched, 2, kLimitMs);
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady <= 0) {
            return false;
        }
        // The socket is looked at before the pidfd, so a READY=1 sent just before the child exited
        // still counts.
        if (watched[0].revents & POLLIN) {
            char message[256];
            const ssize_t nGot = ::recv(nNotify, message, sizeof message - 1, 0);
            if (nGot > 0) {
                message[nGot] = '\0';
                for (const char* pLine = message; pLine != nullptr;) {
                    // A message may hold several lines, and a whole line must match:
                    // "STATUS=up\nREADY=1" is accepted at its second line, "READY=10" is not.
                    if (std::strncmp(pLine, "READY=1", 7) == 0 &&
                        (pLine[7] == '\0' || pLine[7] == '\n')) {
                        return true;
                    }
                    pLine = std::strchr(pLine, '\n');
                    pLine = pLine != nullptr ? pLine + 1 : nullptr;
                }
            }
        }
        if (watched[1].revents != 0) {
            return false;
        }
    }
}

} // namespace

std::variant<Service, std::string> Service::Start(const std::string& sProgram,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& sNotifyPath,
                                                  const std::optional<std::string>& logPath,
                                                  const std::function<void(pid_t)>& started) {
    auto bound = BindNotifySocket(sNotifyPath);
    if (auto* pWhy = std::get_if<std::string>(&bound)) {
        return *pWhy;
    }
    const int nNotify = std::get<int>(bound);

    std::vector<std::string> environment{"NOTIFY_SOCKET=" + sNotifyPath};
    for (char** ppEntry = environ; *ppEntry != nullptr; ++ppEntry) {
        // An inherited entry, 14 characters up to and including the equals sign, is dropped;
        // otherwise the child would get two and might report to the wrong socket.
        if (std::strncmp(*ppEntry, "NOTIFY_SOCKET=", 14) != 0) {
            environment.emplace_back(*ppEntry);
        }
    }
    // Pointers are taken only once environment is complete: growing it later could move the
    // strings and leave envp dangling.
    std::vector<char*> envp;
    for (std::string& sEntry : environment) {
        envp.push_back(sEntry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argvText{sProgram};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& sArg : argvText) {
        argv.push_back(sArg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (logPath) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath->c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    pid_t nPid = 0;
    const DefaultSignals signals;
    const int nSpawned =
        ::posix_spawn(&nPid, sProgram.c_str(), &actions, signals.Get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (nSpawned != 0) {
        ::close(nNotify);
        ::unlink(sNotifyPath.c_str());
        return "cannot start " + sProgram + ": " + std::strerror(nSpawned);
    }
    if (started) {
        started(nPid);
    }
    // By system call: the C library's own declaration is not usable from C++ everywhere.
    const int nPidFd = static_cast<int>(::syscall(SYS_pidfd_open, nPid, 0));
    Service service(nPid, nPidFd);
    const bool bReady = nPidFd >= 0 && AwaitReady(nNotify, nPidFd);
    ::close(nNotify);
    ::unlink(sNotifyPath.c_str());
    if (!bReady) {
        ::kill(nPid, SIGKILL); // not ready within the limit: it is not waited for longer
        // A child that exited by itself is not yet reaped, so the signal changes nothing and Wait
        // returns the status it ended with. One that stayed silent for the minute is reported as
        // "signal 9".
        const int nStatus = service.Wait();
        return sProgram + " ended before it was ready, " +
               (WIFEXITED(nStatus) ? "exit status " + std::to_string(WEXITSTATUS(nStatus))
                                   : "signal " + std::to_string(WTERMSIG(nStatus)));
    }
    return service;
}

Service::Service(Service&& other) noexcept : m_nPid(other.m_nPid), m_nPidFd(other.m_nPidFd) {
    // Marks the source as owning nothing. Without this, the destructor of the local in Start would
    // kill the child just handed to the caller.
    other.m_nPid = -1;
    other.m_nPidFd = -1;
}

Service::~Service() {
    if (m_nPid > 0) {
        Kill();
    }
}

int Service::Wait() {
    int nStatus = 0;
    while (::waitpid(m_nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be given to another process, so it is forgotten here and the
    // destructor will not signal it.
    m_nPid = -1;
    if (m_nPidFd >= 0) {
        ::close(m_nPidFd);
        m_nPidFd = -1;
    }
    return nStatus;
}

int Service::Stop() {
    ::kill(m_nPid, SIGTERM);
    pollfd exited{m_nPidFd, POLLIN, 0};
    while (m_nPidFd >= 0 && ::poll(&exited, 1, kLimitMs) < 0 && errno == EINTR) {
    }
    // An ended child makes the pidfd readable; revents still 0 after the poll means that it
    // outlived SIGTERM by the whole limit.
    if (m_nPidFd >= 0 && exited.revents == 0) {
        ::kill(m_nPid, SIGKILL);
    }
    return Wait();
}

void Service::Kill() {
    ::kill(m_nPid, SIGKILL);
    Wait();
}

std::string ProgramDirectory() {
    char szPath[4096];
    const ssize_t nBytes = ::readlink("/proc/self/exe", szPath, sizeof szPath - 1);
    if (nBytes <= 0) {
        return ".";
    }
    // readlink adds no terminating null, so the returned length bounds the string. "/opt/x/kirvo"
    // then gives "/opt/x".
    const std::string sPath(szPath, static_cast<std::size_t>(nBytes));
    return sPath.substr(0, sPath.rfind('/'));
}

} // namespace kirvo_cli

namespace kirvo_cli {

DefaultSignals::DefaultSignals() {
    posix_spawnattr_init(&m_attributes);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&m_attributes, &set);
    sigfillset(&set);
    posix_spawnattr_setsigdefault(&m_attributes, &set);
    // Without these flags posix_spawn ignores the two sets stored above. Blocked and ignored
    // signals are inherited through exec, so a child could otherwise start deaf to the SIGTERM
    // that Stop sends.
    posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

DefaultSignals::~DefaultSignals() {
    posix_spawnattr_destroy(&m_attributes);
}

} // namespace kirvo_cli
