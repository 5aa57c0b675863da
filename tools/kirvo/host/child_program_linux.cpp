#include "child_program.h"

#include "host/host_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace kirvo_cli {
namespace {

// Enough of standard error to say why: a program that writes more has said it already.
constexpr std::size_t kMaxErrorBytes = 64 << 10;

struct Pipe {
    int nRead = -1, nWrite = -1;
    bool Open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        nRead = ends[0];
        nWrite = ends[1];
        return true;
    }
    static void Close(int& nFile) {
        if (nFile >= 0) {
            ::close(nFile);
            nFile = -1;
        }
    }
    ~Pipe() {
        Close(nRead);
        Close(nWrite);
    }
};

} // namespace

ChildRun RunChild(const std::vector<std::string>& arguments, std::span<const char> input,
                  const std::function<bool(const char*, std::size_t)>& onOutput, int nSeconds) {
    ChildRun run;
    Pipe in, out, err;
    if (!in.Open() || !out.Open() || !err.Open()) {
        run.sError = std::string("cannot make a pipe: ") + std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in.nRead, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out.nWrite, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.nWrite, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& sArgument : arguments) {
        argv.push_back(const_cast<char*>(sArgument.c_str()));
    }
    argv.push_back(nullptr);
    // A group of its own, so that a child stopped for its time takes the programs it
    // started (curl, the TPM's tools) with it.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    pid_t nPid = -1;
    const int nSpawned = ::posix_spawn(&nPid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (nSpawned != 0) {
        run.sError = "cannot run " + arguments[0] + ": " + std::strerror(nSpawned);
        return run;
    }
    Pipe::Close(in.nRead);
    Pipe::Close(out.nWrite);
    Pipe::Close(err.nWrite);
    // A child that ends early must not kill kirvo with SIGPIPE: its write fails instead.
    ::fcntl(in.nWrite, F_SETFL, O_NONBLOCK);
    const struct sigaction ignore {};
    struct sigaction saved {};
    struct sigaction quiet = ignore;
    quiet.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &quiet, &saved);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    std::size_t nWritten = 0;
    if (input.empty()) {
        Pipe::Close(in.nWrite);
    }
    bool bStopped = false;
    char chunk[4096];
    while (out.nRead >= 0 || err.nRead >= 0) {
        pollfd files[3] = {{out.nRead, POLLIN, 0}, {err.nRead, POLLIN, 0}, {in.nWrite, POLLOUT, 0}};
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
        if (nLeft <= 0) {
            run.sError = arguments[0] + " did not end within " + std::to_string(nSeconds) + " s";
            bStopped = true;
            break;
        }
        if (::poll(files, 3, static_cast<int>(nLeft)) < 0 && errno != EINTR) {
            break;
        }
        if (in.nWrite >= 0 && files[2].revents != 0) {
            const ssize_t nSent =
                ::write(in.nWrite, input.data() + nWritten, input.size() - nWritten);
            if (nSent > 0) {
                nWritten += static_cast<std::size_t>(nSent);
            }
            if (nSent < 0 && errno != EAGAIN && errno != EINTR) {
                Pipe::Close(in.nWrite);
            }
            if (nWritten == input.size()) {
                Pipe::Close(in.nWrite);
            }
        }
        if (out.nRead >= 0 && files[0].revents != 0) {
            const ssize_t nRead = ::read(out.nRead, chunk, sizeof chunk);
            if (nRead <= 0 && !(nRead < 0 && errno == EINTR)) {
                Pipe::Close(out.nRead);
            } else if (nRead > 0) {
                const bool bGoOn = onOutput(chunk, static_cast<std::size_t>(nRead));
                Wipe(chunk, sizeof chunk);
                if (!bGoOn) {
                    run.sError = arguments[0] + " gave more than kirvo takes";
                    bStopped = true;
                    break;
                }
            }
        }
        if (err.nRead >= 0 && files[1].revents != 0) {
            const ssize_t nRead = ::read(err.nRead, chunk, sizeof chunk);
            if (nRead <= 0 && !(nRead < 0 && errno == EINTR)) {
                Pipe::Close(err.nRead);
            } else if (nRead > 0 && run.sError.size() < kMaxErrorBytes) {
                run.sError.append(chunk, static_cast<std::size_t>(nRead));
            }
        }
    }
    if (bStopped) {
        ::kill(-nPid, SIGKILL);
    }
    Pipe::Close(in.nWrite);
    int nStatus = 0;
    while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
    if (!bStopped && WIFEXITED(nStatus)) {
        run.nExit = WEXITSTATUS(nStatus);
    } else if (!bStopped) {
        run.sError += arguments[0] + " was ended by signal " + std::to_string(WTERMSIG(nStatus));
    }
    return run;
}

} // namespace kirvo_cli
