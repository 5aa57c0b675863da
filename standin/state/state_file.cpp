#include "state/state_file.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torbixd {
namespace {

bool WriteAll(int nFile, const std::string& sText) {
    for (std::size_t nAt = 0; nAt < sText.size();) {
        const ssize_t nWritten = ::write(nFile, sText.data() + nAt, sText.size() - nAt);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            return false;
        }
        nAt += static_cast<std::size_t>(nWritten);
    }
    return true;
}

} // namespace

MessageResult<std::optional<std::string>> ReadStateFile(int nDirectory, const std::string& sName) {
    // Without waiting for a writer, should a FIFO lie there; only a regular file is read.
    const UniqueFd file(
        ::openat(nDirectory, sName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return Unexpected(sName + " cannot be read: " + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return Unexpected(sName + " is not a regular file");
    }
    std::string sText;
    char buffer[4096];
    for (;;) {
        const ssize_t nRead = ::read(file.Get(), buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            return Unexpected(sName + " cannot be read: " + std::strerror(errno));
        }
        if (nRead == 0) {
            return std::optional<std::string>(std::move(sText));
        }
        sText.append(buffer, static_cast<std::size_t>(nRead));
    }
}

MessageResult<void> ReplaceStateFile(int nDirectory, const std::string& sName,
                                     const std::string& sText) {
    const std::string sTemporary = sName + ".new";
    const auto failed = [&](const char* pszStep) {
        const int nError = errno;
        ::unlinkat(nDirectory, sTemporary.c_str(), 0);
        return Unexpected(sName + " cannot be " + pszStep + ": " + std::strerror(nError));
    };
    {
        const UniqueFd file(::openat(nDirectory, sTemporary.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.Valid() || !WriteAll(file.Get(), sText) || ::fsync(file.Get()) != 0) {
            return failed("written");
        }
    }
    if (::renameat(nDirectory, sTemporary.c_str(), nDirectory, sName.c_str()) != 0) {
        return failed("replaced");
    }
    if (::fsync(nDirectory) != 0) {
        return Unexpected(sName + " cannot be flushed: " + std::string(std::strerror(errno)));
    }
    return {};
}

} // namespace torbixd
