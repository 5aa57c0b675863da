/*
 * Keeps one text file of covers per volume in a directory that one process holds at a time. Open
 * takes the lock and hands both descriptors to the object, which keeps them until it is destroyed
 * or moved from. Load and Save reach their files through the directory descriptor and leave the
 * text itself to ParseState and FormatState. Errors come back as text, not as exceptions.
 */
#include "state_directory.h"

#include "state_format.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torbixd {
namespace {

// Reads errno, so call it right after the failed call and before any close(), which may overwrite
// errno.
std::string Failed(const std::string& sWhat) {
    return sWhat + ": " + std::strerror(errno);
}

// write() may take fewer bytes than offered: after 4 of 10 the loop goes on with the other 6. A
// result of 0 counts as failure, so the loop cannot spin without progress.
bool WriteAll(int nFile, std::string_view svText) {
    while (!svText.empty()) {
        const ssize_t nWritten = ::write(nFile, svText.data(), svText.size());
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            return false;
        }
        svText.remove_prefix(static_cast<std::size_t>(nWritten));
    }
    return true;
}

} // namespace

std::variant<StateDirectory, std::string> StateDirectory::Open(const std::string& sPath) {
    // EEXIST also covers a plain file of that name; O_DIRECTORY in the next call turns that down.
    if (::mkdir(sPath.c_str(), 0700) != 0 && errno != EEXIST) {
        return Failed("cannot make the state directory " + sPath);
    }
    const int nDirectory = ::open(sPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDirectory < 0) {
        return Failed("cannot open the state directory " + sPath);
    }
    const int nLock = ::openat(nDirectory, "lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a second service fail at once with EWOULDBLOCK instead of waiting for the
    // first to end.
    if (nLock < 0 || ::flock(nLock, LOCK_EX | LOCK_NB) != 0) {
        std::string sWhy = errno == EWOULDBLOCK
                               ? "another torbixd holds the state directory " + sPath
                               : Failed("cannot lock the state directory " + sPath);
        if (nLock >= 0) {
            ::close(nLock);
        }
        ::close(nDirectory);
        return sWhy;
    }
    return StateDirectory(sPath, nDirectory, nLock);
}

StateDirectory::StateDirectory(std::string sPath, int nDirectory, int nLock)
    : m_sPath(std::move(sPath)), m_nDirectory(nDirectory), m_nLock(nLock) {}

StateDirectory::StateDirectory(StateDirectory&& other) noexcept
    : m_sPath(std::move(other.m_sPath)), m_nDirectory(other.m_nDirectory), m_nLock(other.m_nLock) {
    // The source must forget its descriptors, or its destructor would close them and drop the lock
    // the new object relies on. Open's own return goes through this move.
    other.m_nDirectory = -1;
    other.m_nLock = -1;
}

// Closing the lock file is what releases the flock; there is no separate unlock.
StateDirectory::~StateDirectory() {
    if (m_nLock >= 0) {
        ::close(m_nLock);
    }
    if (m_nDirectory >= 0) {
        ::close(m_nDirectory);
    }
}

std::variant<CoverMap, std::string> StateDirectory::Load(const std::string& sVolume) const {
    const std::string sName = sVolume + ".covers";
    const int nFile = ::openat(m_nDirectory, sName.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFile < 0) {
        // Only a missing file means no covers. Any other failure, such as a denied open, must stay
        // an error, or a covered volume would look uncovered.
        if (errno == ENOENT) {
            return CoverMap{};
        }
        return Failed("cannot open " + sName);
    }
    std::string sText;
    char buffer[65536];
    for (;;) {
        const ssize_t nRead = ::read(nFile, buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            std::string sWhy = Failed("cannot read " + sName);
            ::close(nFile);
            return sWhy;
        }
        if (nRead == 0) {
            break;
        }
        sText.append(buffer, static_cast<std::size_t>(nRead));
    }
    ::close(nFile);
    auto parsed = ParseState(sText);
    if (auto* pWhy = std::get_if<std::string>(&parsed)) {
        return sName + " is damaged, " + *pWhy;
    }
    return parsed;
}

// The temporary name is fixed per volume and nothing here serialises callers, so two saves of one
// volume must not overlap.
std::optional<std::string> StateDirectory::Save(const std::string& sVolume,
                                                const CoverMap& covers) const {
    const std::string sName = sVolume + ".covers";
    const std::string sTemporary = sName + ".new";
    const int nFile =
        ::openat(m_nDirectory, sTemporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (nFile < 0) {
        return Failed("cannot create " + sTemporary);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool bWritten = WriteAll(nFile, FormatState(covers)) && ::fsync(nFile) == 0;
    std::optional<std::string> failure;
    if (!bWritten) {
        failure = Failed("cannot write " + sTemporary);
    }
    // close() can still report a write error; an earlier failure keeps its own text.
    if (::close(nFile) != 0 && !failure) {
        failure = Failed("cannot write " + sTemporary);
    }
    if (!failure &&
        ::renameat(m_nDirectory, sTemporary.c_str(), m_nDirectory, sName.c_str()) != 0) {
        failure = Failed("cannot replace " + sName);
    }
    if (failure) {
        ::unlinkat(m_nDirectory, sTemporary.c_str(), 0);
        return failure;
    }
    // The rename lasts through a crash only once the directory is flushed. If this fails, the new
    // file is already in place although an error is returned.
    if (::fsync(m_nDirectory) != 0) {
        return Failed("cannot flush the state directory");
    }
    return std::nullopt;
}

} // namespace torbixd
