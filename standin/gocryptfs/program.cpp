#include "gocryptfs/program.h"

#include "protocol/status_codes.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

extern char** environ;

namespace torbixd {
namespace {

constexpr const char* kProgram = "gocryptfs";
// The exit status of a password that does not open the config.
constexpr int kWrongPassword = 12;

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
    case kWrongPassword:
        return "the key does not open the cipher folder";
    case 23:
        return "its gocryptfs.conf cannot be read";
    case 24:
        return "its gocryptfs.conf cannot be written";
    default:
        return "gocryptfs ended with status " + std::to_string(nStatus);
    }
}

// Runs gocryptfs with the arguments, the password as the one line of its standard input,
// its output discarded (it never carries the key: the password is not echoed): its exit
// status, or why it did not run to its end.
Result<int> RunForStatus(const std::vector<std::string>& arguments, const SecureBytes& password) {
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
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram));
    for (const std::string& sArgument : arguments) {
        argv.push_back(const_cast<char*>(sArgument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t nPid = -1;
    const int nSpawned = ::posix_spawnp(&nPid, kProgram, &actions, nullptr, argv.data(), environ);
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
    int nStatus = 0;
    while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    if (!line.Valid()) {
        return Refusal{kirvo::status::ERROR_NOT_ENOUGH_MEMORY,
                       "no locked memory for gocryptfs's password"};
    }
    if (!WIFEXITED(nStatus)) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE, "gocryptfs was killed"};
    }
    return WEXITSTATUS(nStatus);
}

Result<void> Run(const std::vector<std::string>& arguments, const SecureBytes& password) {
    const auto nStatus = RunForStatus(arguments, password);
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

} // namespace

std::string GocryptfsMissing() {
    if (!OnPath(kProgram)) {
        return "no gocryptfs program on the PATH";
    }
    struct stat status {};
    if (::stat("/dev/fuse", &status) != 0 || !S_ISCHR(status.st_mode)) {
        return "no /dev/fuse";
    }
    return {};
}

Result<void> InitCipherFolder(const std::string& sCipher, const SecureBytes& password) {
    return Run({"-init", "-q", "-scryptn", "10", "-passfile", "/dev/stdin", "--", sCipher},
               password);
}

Result<void> MountView(const std::string& sCipher, const std::string& sFolder,
                       const SecureBytes& password) {
    return Run({"-q", "-allow_other", "-passfile", "/dev/stdin", "--", sCipher, sFolder}, password);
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
