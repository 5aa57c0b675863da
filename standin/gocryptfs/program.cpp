#include "gocryptfs/program.h"

#include "protocol/status_codes.h"

#include "base/refusal.h"
#include "base/unique_fd.h"
#include "driver/folder_access.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace torbixd {
namespace {

constexpr const char* kProgram = "gocryptfs";
// The exit status of a password that does not open the config.
constexpr int kWrongPassword = 12;

// Tries each folder of PATH in turn, or four usual ones when PATH is unset. Empty parts are
// skipped: "/a::/b" tries /a and /b.
bool OnPath(const char* pszProgram) {
    const char* pszPath = std::getenv("PATH");
    std::istringstream path(pszPath != nullptr ? pszPath : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string sDir;
    while (std::getline(path, sDir, ':')) {
        if (!sDir.empty() && ::access((sDir + "/" + pszProgram).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// What gocryptfs's exit status means (its manual's list).
std::string ExitMeaning(int nStatus) {
    switch (nStatus) {
    case 6:
        return "the cipher folder is not empty";
    case 10:
        return "the folder holds files, which a view would hide";
    case 12:
        return "the key does not open the cipher folder";
    case 23:
        return "its gocryptfs.conf cannot be read";
    case 24:
        return "its gocryptfs.conf cannot be written";
    default:
        return "gocryptfs ended with status " + std::to_string(nStatus);
    }
}

// The run's end within the time limit: its wait status, or nothing once it was killed for
// overrunning it. The run leads a process group of its own, so that what it started goes
// with it.
std::optional<int> AwaitRun(pid_t nPid) {
    const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, nPid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    for (;;) {
        int nStatus = 0;
        const pid_t nEnded = ::waitpid(nPid, &nStatus, WNOHANG);
        if (nEnded == nPid || (nEnded < 0 && errno != EINTR)) {
            return nStatus;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(-nPid, SIGKILL);
            ::kill(nPid, SIGKILL);
            while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        // Without a process descriptor (a kernel before 5.3) the wait is by turns of 10 ms.
        pollfd ended{pidFd.Get(), POLLIN, 0};
        if (!pidFd.Valid() || ::poll(&ended, 1, static_cast<int>(left.count())) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Runs gocryptfs with the arguments, the password as the one line of its standard input,
// its output discarded (it never carries the key: the password is not echoed), and
// nConnection, when given, as its descriptor 3: its exit status, or why it did not run to
// its end.
Result<int> RunForStatus(const std::vector<std::string>& arguments, const SecureBytes& password,
                         int nConnection = -1) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       std::string("no pipe for gocryptfs: ") + std::strerror(errno)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (nConnection >= 0) {
        posix_spawn_file_actions_adddup2(&actions, nConnection, 3);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram));
    for (const std::string& sArgument : arguments) {
        argv.push_back(const_cast<char*>(sArgument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t nPid = -1;
    const int nSpawned =
        ::posix_spawnp(&nPid, kProgram, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    if (nSpawned != 0) {
        ::close(pipeFds[1]);
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       std::string("gocryptfs cannot be started: ") + std::strerror(nSpawned)};
    }
    // 129 bytes fit in any pipe's buffer: the write never waits for the reader.
    static constexpr char kHex[] = "0123456789abcdef";
    SecureBytes line(2 * password.Size() + 1);
    if (line.Valid()) {
        for (std::size_t i = 0; i < password.Size(); ++i) {
            line.Data()[2 * i] = static_cast<std::uint8_t>(kHex[password.Data()[i] >> 4]);
            line.Data()[2 * i + 1] = static_cast<std::uint8_t>(kHex[password.Data()[i] & 15]);
        }
        line.Data()[line.Size() - 1] = '\n';
        [[maybe_unused]] const ssize_t nWritten = ::write(pipeFds[1], line.Data(), line.Size());
    }
    ::close(pipeFds[1]);
    const std::optional<int> ended = AwaitRun(nPid);
    if (!ended) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE, "gocryptfs did not answer within " +
                                                             std::to_string(kRunLimit.count()) +
                                                             " s, and was killed"};
    }
    const int nStatus = *ended;
    if (!line.Valid()) {
        return Refusal{kirvo::status::ERROR_NOT_ENOUGH_MEMORY,
                       "no locked memory for gocryptfs's password"};
    }
    if (!WIFEXITED(nStatus)) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE, "gocryptfs was killed"};
    }
    return WEXITSTATUS(nStatus);
}

Result<void> Run(const std::vector<std::string>& arguments, const SecureBytes& password,
                 int nConnection = -1) {
    const auto nStatus = RunForStatus(arguments, password, nConnection);
    if (!nStatus) {
        return nStatus.error();
    }
    if (*nStatus != 0) {
        return Refusal{*nStatus == 10 ? kirvo::status::ERROR_DIR_NOT_EMPTY
                                      : kirvo::status::ERROR_GEN_FAILURE,
                       ExitMeaning(*nStatus)};
    }
    return {};
}

int FsConfig(int nContext, unsigned nCommand, const char* pszKey, const char* pszValue) {
    return static_cast<int>(::syscall(SYS_fsconfig, nContext, nCommand, pszKey, pszValue, 0));
}

// A FUSE mount of the connection nConnection, attached nowhere yet, named as gocryptfs
// names its own (type fuse.gocryptfs, the cipher folder as its source), with the options
// gocryptfs gives it; -errno when the kernel will not make one.
Result<UniqueFd> DetachedMount(int nConnection, const std::string& sCipher) {
    const UniqueFd context(static_cast<int>(::syscall(SYS_fsopen, "fuse", FSOPEN_CLOEXEC)));
    if (!context.Valid()) {
        return ErrnoRefusal(errno, "the kernel makes no FUSE mount by descriptor");
    }
    const std::string sConnection = std::to_string(nConnection);
    const std::pair<const char*, const char*> settings[] = {
        {"source", sCipher.c_str()}, {"subtype", kProgram}, {"fd", sConnection.c_str()},
        {"rootmode", "40000"},       {"user_id", "0"},      {"group_id", "0"},
        {"max_read", "131072"},
    };
    for (const auto& [pszKey, pszValue] : settings) {
        if (FsConfig(context.Get(), FSCONFIG_SET_STRING, pszKey, pszValue) != 0) {
            return ErrnoRefusal(errno, std::string("setting up the view's mount (") + pszKey + ")");
        }
    }
    for (const char* pszFlag : {"allow_other", "default_permissions"}) {
        if (FsConfig(context.Get(), FSCONFIG_SET_FLAG, pszFlag, nullptr) != 0) {
            return ErrnoRefusal(errno,
                                std::string("setting up the view's mount (") + pszFlag + ")");
        }
    }
    if (FsConfig(context.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr) != 0) {
        return ErrnoRefusal(errno, "making the view's FUSE connection");
    }
    UniqueFd mount(static_cast<int>(::syscall(SYS_fsmount, context.Get(), FSMOUNT_CLOEXEC,
                                              MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)));
    if (!mount.Valid()) {
        return ErrnoRefusal(errno, "mounting the view's FUSE connection");
    }
    return mount;
}

} // namespace

std::string GocryptfsMissing() {
    if (!OnPath(kProgram)) {
        return "no gocryptfs program on the PATH";
    }
    struct stat status {};
    if (::stat("/dev/fuse", &status) != 0 || !S_ISCHR(status.st_mode)) {
        return "no /dev/fuse";
    }
    // Views are mounted by descriptor only: a kernel without fsopen (before 5.2) or whose
    // FUSE takes no mount context (before 5.4) gets none.
    const UniqueFd context(static_cast<int>(::syscall(SYS_fsopen, "fuse", FSOPEN_CLOEXEC)));
    if (!context.Valid()) {
        return std::string("the kernel does not mount FUSE by descriptor: ") + std::strerror(errno);
    }
    return {};
}

const std::vector<std::string>& ViewOptions() {
    static const std::vector<std::string> options = {"-q", "-allow_other", "-sharedstorage",
                                                     "-acl"};
    return options;
}

Result<void> InitCipherFolder(const std::string& sCipher, const SecureBytes& password) {
    // The scrypt cost is an exponent: 2^10 = 1024. The "--" ends the options, so a path that
    // begins with '-' is still taken as a path.
    return Run({"-init", "-q", "-scryptn", "10", "-passfile", "/dev/stdin", "--", sCipher},
               password);
}

Result<void> MountView(const std::string& sCipher, const ViewSpot& spot,
                       const SecureBytes& password) {
    const UniqueFd connection(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!connection.Valid()) {
        return ErrnoRefusal(errno, "opening /dev/fuse");
    }
    auto mount = DetachedMount(connection.Get(), sCipher);
    if (!mount) {
        return mount.error();
    }
    // A refused or killed run leaves the mount attached nowhere: closed, it ends the
    // connection, and whatever gocryptfs left serving it with it.
    std::vector<std::string> arguments = ViewOptions();
    arguments.insert(arguments.end(), {"-passfile", "/dev/stdin", "--", sCipher, "/dev/fd/3"});
    if (auto served = Run(arguments, password, connection.Get()); !served) {
        return served.error();
    }
    Pause(spot.pause, "view-served");
    // gocryptfs refuses to hide files under a view it mounts itself; handed a connection,
    // it never sees the folder, so the check is torbixd's.
    if (const auto empty = HoldsOnly(spot.nFolder); !empty || !*empty) {
        return Refusal{kirvo::status::ERROR_DIR_NOT_EMPTY, ExitMeaning(10)};
    }
    // Recorded before it is attached: a crash then leaves a record of a mount that is not
    // there, never a mount of torbixd's that it does not know.
    const std::optional<MountIdentity> identity = IdentityOf(mount->Get());
    if (!identity) {
        return ErrnoRefusal(errno, "examining the view's mount");
    }
    const ViewRecord record{spot.kind, *identity, sCipher.substr(sCipher.rfind('/') + 1),
                            "/" + spot.sBelow};
    if (auto recorded = spot.pRecords->Put(record); !recorded) {
        return recorded;
    }
    if (::syscall(SYS_move_mount, mount->Get(), "", spot.nFolder, "",
                  MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        const int nError = errno;
        spot.pRecords->Drop(record.sFolder);
        return ErrnoRefusal(nError, "mounting the view on the folder");
    }
    Pause(spot.pause, "view-mounted");
    // The folder was moved, or a link put on its way, since it was opened: the view is
    // on it, wherever it is now, and is taken away, so that nothing is served elsewhere.
    if (MountAt(spot.nVolumeRoot, record.sFolder) != identity) {
        ::umount2(("/proc/self/fd/" + std::to_string(mount->Get())).c_str(), MNT_DETACH);
        spot.pRecords->Drop(record.sFolder);
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       "the folder moved while its view was mounted: the view is taken away"};
    }
    return {};
}

Result<bool> OpensCipherFolder(const std::string& sCipher, const SecureBytes& password) {
    // A scratch cipher folder of torbixd's own, empty but for its 16-byte name salt, so
    // that the check reads nothing of the cover's files and writes nothing of the cover.
    char szScratch[] = "/tmp/torbixd-key-check-XXXXXX";
    if (::mkdtemp(szScratch) == nullptr) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       std::string("no scratch folder for the key check: ") + std::strerror(errno)};
    }
    const std::string sScratch = szScratch;
    const std::string sSalt = sScratch + "/gocryptfs.diriv";
    std::uint8_t salt[16];
    randombytes_buf(salt, sizeof salt);
    const int nSalt = ::open(sSalt.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
    const bool bSalt = nSalt >= 0 && ::write(nSalt, salt, sizeof salt) == sizeof salt;
    if (nSalt >= 0) {
        ::close(nSalt);
    }
    Result<int> nStatus = Refusal{kirvo::status::ERROR_GEN_FAILURE,
                                  "the key check's scratch folder cannot be written"};
    if (bSalt) {
        nStatus = RunForStatus({"-fsck", "-q", "-config", sCipher + "/gocryptfs.conf", "-passfile",
                                "/dev/stdin", "--", sScratch},
                               password);
    }
    ::unlink(sSalt.c_str());
    ::rmdir(sScratch.c_str());
    if (!nStatus) {
        return nStatus.error();
    }
    if (*nStatus != 0 && *nStatus != kWrongPassword) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE, ExitMeaning(*nStatus)};
    }
    return *nStatus == 0;
}

} // namespace torbixd
