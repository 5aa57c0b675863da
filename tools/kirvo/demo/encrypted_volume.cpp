/*
 * Makes a small ext4 filesystem inside an ordinary file and lets the caller look at it from both
 * sides: through the mount, and as the raw bytes of the image. EncryptedVolumeProblem tells
 * beforehand whether the means are there, and EnterPrivateMountNamespace, called before Make,
 * keeps the mount out of the rest of the system. Make runs mkfs.ext4 and mount through Run, and
 * the object it returns owns the mount until it is destroyed or moved from.
 */
#include "encrypted_volume.h"

#include "service.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kirvo_cli {
namespace {

// The system programs are looked for where Debian puts them, not on the caller's PATH.
std::string FindProgram(const std::string& sName) {
    for (const char* pszDir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string sPath = pszDir + sName;
        if (::access(sPath.c_str(), X_OK) == 0) {
            return sPath;
        }
    }
    return {};
}

// Runs the program quietly; empty when it exits 0, else what happened.
std::string Run(std::vector<std::string> arguments) {
    const std::string sProgram = FindProgram(arguments[0]);
    if (sProgram.empty()) {
        return arguments[0] + " is not installed";
    }
    // posix_spawn wants mutable pointers ending in a null one. They point into arguments, taken by
    // value for this, which must stay unchanged until the child is spawned.
    std::vector<char*> argv;
    for (std::string& sArg : arguments) {
        argv.push_back(sArg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t nPid = 0;
    const DefaultSignals signals;
    const int nSpawned =
        ::posix_spawn(&nPid, sProgram.c_str(), &actions, signals.Get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (nSpawned != 0) {
        return "cannot run " + sProgram + ": " + std::strerror(nSpawned);
    }
    // Waited for a minute at most: a mount that hangs must not hang the demo.
    int nStatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (pid_t nDone = 0; nDone != nPid;) {
        // WNOHANG gives 0 while the child runs, its pid once it has ended and -1 on error, so the
        // loop can check the deadline between sleeps of 5 ms.
        nDone = ::waitpid(nPid, &nStatus, WNOHANG);
        if (nDone == 0 && std::chrono::steady_clock::now() > deadline) {
            ::kill(nPid, SIGKILL);
            while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
            }
            return arguments[0] + " did not end within a minute";
        }
        if (nDone == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (nDone < 0 && errno != EINTR) {
            return arguments[0] + ": cannot wait for it";
        }
    }
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) {
        return {};
    }
    return arguments[0] + (WIFEXITED(nStatus)
                               ? " failed with exit status " + std::to_string(WEXITSTATUS(nStatus))
                               : " was killed");
}

} // namespace

std::string EncryptedVolumeProblem() {
    if (::geteuid() != 0) {
        return "not running as root";
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        return "no loop devices (/dev/loop-control: " + std::string(std::strerror(errno)) + ")";
    }
    for (const char* pszProgram : {"mkfs.ext4", "mount"}) {
        if (FindProgram(pszProgram).empty()) {
            return std::string(pszProgram) + " is not installed";
        }
    }
    return {};
}

std::string EnterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    }
    // A new namespace copies the mounts with their propagation, and shared ones would still pass
    // new mounts back to the original; marking the whole tree private cuts that link.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    return {};
}

std::variant<EncryptedVolume, std::string>
EncryptedVolume::Make(const std::string& sImage, const std::string& sMountPoint, int nMebibytes) {
    {
        std::ofstream image(sImage, std::ios::binary | std::ios::trunc);
        if (!image) {
            return "cannot make the image file " + sImage;
        }
    }
    // The cast comes before the shift so that the arithmetic is done in off_t: the default 32
    // gives 32 << 20 = 33,554,432 bytes. Growing the file this way only sets its length; the new
    // range reads as zeros.
    if (::truncate(sImage.c_str(), static_cast<off_t>(nMebibytes) << 20) != 0) {
        return "cannot size the image file " + sImage + ": " + std::strerror(errno);
    }
    // -F is needed because the target is a regular file and not a block device; -O encrypt turns
    // on the ext4 feature that fscrypt requires.
    if (auto sWhy = Run({"mkfs.ext4", "-q", "-F", "-O", "encrypt", "-L", "kirvo", sImage});
        !sWhy.empty()) {
        return sWhy;
    }
    if (auto sWhy = Run({"mount", "-t", "ext4", "-o", "loop", sImage, sMountPoint});
        !sWhy.empty()) {
        return sWhy;
    }
    return EncryptedVolume(sImage, sMountPoint);
}

// std::exchange leaves the source with a mount point that is certainly empty, which a plain move
// does not promise. Its destructor then leaves the volume, now owned here, mounted.
EncryptedVolume::EncryptedVolume(EncryptedVolume&& other) noexcept
    : m_sImage(std::move(other.m_sImage)), m_sMountPoint(std::exchange(other.m_sMountPoint, {})) {}

EncryptedVolume::~EncryptedVolume() {
    if (!m_sMountPoint.empty()) {
        // Detached: a file still open must not keep the image mounted.
        ::umount2(m_sMountPoint.c_str(), MNT_DETACH);
    }
}

bool EncryptedVolume::Flush() const {
    // syncfs accepts any open descriptor on the filesystem; the root of the mount serves, whatever
    // folders the volume holds.
    const int nRoot = ::open(m_sMountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nRoot < 0) {
        return false;
    }
    const bool bFlushed = ::syncfs(nRoot) == 0;
    ::close(nRoot);
    return bFlushed;
}

bool EncryptedVolume::ImageHolds(const std::string& sText) const {
    std::ifstream image(m_sImage, std::ios::binary);
    const std::string sBytes((std::istreambuf_iterator<char>(image)),
                             std::istreambuf_iterator<char>());
    return sBytes.find(sText) != std::string::npos;
}

std::string ReadText(const std::string& sPath, int& nError) {
    nError = 0;
    const int nFile = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFile < 0) {
        nError = errno;
        return {};
    }
    std::string sText;
    char buffer[4096];
    ssize_t nGot = 0;
    while ((nGot = ::read(nFile, buffer, sizeof buffer)) > 0) {
        sText.append(buffer, static_cast<std::size_t>(nGot));
    }
    // A failure midway still returns the text read so far, so a caller must look at nError to tell
    // a short file from a broken read.
    if (nGot < 0) {
        nError = errno;
    }
    ::close(nFile);
    return sText;
}

} // namespace kirvo_cli
