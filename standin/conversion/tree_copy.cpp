#include "conversion/tree_copy.h"

#include "base/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

namespace torbixd {
namespace {

constexpr std::size_t kChunk = 1 << 20;

std::string Join(const std::string& sParent, const std::string& sName) {
    return sParent.empty() ? sName : sParent + "/" + sName;
}

Refusal Changed(const std::string& sPath) {
    return {kirvo::status::ERROR_SHARING_VIOLATION,
            "changed while the folder was copied: " +
                (sPath.empty() ? std::string("the folder itself") : sPath)};
}

// An entry's extended attributes are reached through an open descriptor when there is
// one, else by name in its folder, as "/proc/self/fd/N/NAME" with the l-calls, which
// follow nothing past the folder's own descriptor.
class XattrTarget {
public:
    // bReplace: an attribute already there takes the new value (a top folder opened again
    // after a crash), else it is an error.
    explicit XattrTarget(int nFd, bool bReplace = false)
        : m_nFd(nFd), m_nSetFlags(bReplace ? 0 : XATTR_CREATE) {}
    XattrTarget(int nDir, const std::string& sName)
        : m_sPath("/proc/self/fd/" + std::to_string(nDir) + "/" + sName) {}

    ssize_t List(char* pBuffer, std::size_t nSize) const {
        return m_nFd >= 0 ? flistxattr(m_nFd, pBuffer, nSize)
                          : llistxattr(m_sPath.c_str(), pBuffer, nSize);
    }
    ssize_t Get(const char* pszName, void* pBuffer, std::size_t nSize) const {
        return m_nFd >= 0 ? fgetxattr(m_nFd, pszName, pBuffer, nSize)
                          : lgetxattr(m_sPath.c_str(), pszName, pBuffer, nSize);
    }
    int Set(const char* pszName, const void* pValue, std::size_t nSize) const {
        return m_nFd >= 0 ? fsetxattr(m_nFd, pszName, pValue, nSize, m_nSetFlags)
                          : lsetxattr(m_sPath.c_str(), pszName, pValue, nSize, m_nSetFlags);
    }

private:
    int m_nFd = -1;
    int m_nSetFlags = XATTR_CREATE;
    std::string m_sPath;
};

// Sizes can grow between asking and reading; ERANGE means ask again.
template <typename Call> std::optional<std::vector<char>> ReadSized(Call call) {
    for (;;) {
        const ssize_t nSize = call(nullptr, 0);
        if (nSize < 0) {
            return std::nullopt;
        }
        std::vector<char> bytes(static_cast<std::size_t>(nSize));
        const ssize_t nRead = call(bytes.data(), bytes.size());
        if (nRead >= 0) {
            bytes.resize(static_cast<std::size_t>(nRead));
            return bytes;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
    }
}

// The encryption context is not among the listed names: the kernel gives each new
// entry its own from the folder it is made in.
Result<void> CopyXattrs(const XattrTarget& from, const XattrTarget& to, const std::string& sPath,
                        const std::vector<std::string>& drop = {}) {
    const auto names =
        ReadSized([&](char* pBuffer, std::size_t nSize) { return from.List(pBuffer, nSize); });
    if (!names) {
        if (errno == ENOTSUP) {
            return {};
        }
        return ErrnoRefusal(errno, "listing the attributes of " + sPath);
    }
    for (std::size_t nAt = 0; nAt < names->size();) {
        const char* pszName = names->data() + nAt;
        nAt += std::char_traits<char>::length(pszName) + 1;
        if (std::find(drop.begin(), drop.end(), pszName) != drop.end()) {
            continue;
        }
        const auto value = ReadSized(
            [&](char* pBuffer, std::size_t nSize) { return from.Get(pszName, pBuffer, nSize); });
        if (!value) {
            if (errno == ENODATA) {
                continue; // removed meanwhile: the final comparison sees the change
            }
            return ErrnoRefusal(errno,
                                std::string("reading the attribute ") + pszName + " of " + sPath);
        }
        if (to.Set(pszName, value->data(), value->size()) != 0) {
            return ErrnoRefusal(errno,
                                std::string("setting the attribute ") + pszName + " on " + sPath);
        }
    }
    return {};
}

// The owner first (it clears set-id bits), the attributes (an ACL sets mode bits), the mode,
// the times last.
Result<void> FinishFd(int nSource, int nDest, const struct statx& st, const std::string& sPath,
                      const std::vector<std::string>& drop = {}, bool bReplace = false) {
    if (fchown(nDest, st.stx_uid, st.stx_gid) != 0) {
        return ErrnoRefusal(errno, "setting the owner of " + sPath);
    }
    if (auto done = CopyXattrs(XattrTarget(nSource), XattrTarget(nDest, bReplace), sPath, drop);
        !done) {
        return Unexpected(std::move(done.error()));
    }
    if (fchmod(nDest, st.stx_mode & 07777) != 0) {
        return ErrnoRefusal(errno, "setting the mode of " + sPath);
    }
    const timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                               {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
    if (futimens(nDest, times) != 0) {
        return ErrnoRefusal(errno, "setting the times of " + sPath);
    }
    return {};
}

class Copier {
public:
    Copier(int nDestTop, const Snapshot& snapshot, Progress& progress, const PausePoint& pause)
        : m_nDestTop(nDestTop), m_snapshot(snapshot), m_progress(progress), m_pause(pause),
          m_buffer(kChunk) {}

    Result<void> CopyFolder(int nSource, int nDest, const std::string& sPath) {
        const auto names = ReadNames(nSource);
        if (!names) {
            return ErrnoRefusal(errno, "reading the folder " + sPath);
        }
        for (const std::string& sName : *names) {
            if (Cancelled(m_progress)) {
                return Refusal{kirvo::status::ERROR_OPERATION_ABORTED, "cancelled"};
            }
            if (auto done = CopyEntry(nSource, nDest, sName, Join(sPath, sName)); !done) {
                return Unexpected(std::move(done.error()));
            }
            ++m_progress.nEntriesDone;
            Pause(m_pause, "entry-copied");
        }
        return {};
    }

    // The owner first (it clears set-id bits), the attributes (an ACL sets mode bits), the
    // mode, the times last.
private:
    Result<void> CopyEntry(int nSource, int nDest, const std::string& sName,
                           const std::string& sPath) {
        struct statx st {};
        if (!StatEntry(nSource, sName.c_str(), st)) {
            return errno == ENOENT ? Changed(sPath) : ErrnoRefusal(errno, "looking at " + sPath);
        }
        const auto itKnown = m_snapshot.find(sPath);
        if (itKnown == m_snapshot.end() || !(itKnown->second == StampOf(st))) {
            return Changed(sPath);
        }
        if (!S_ISDIR(st.stx_mode) && st.stx_nlink > 1) {
            const auto itFirst = m_links.find(st.stx_ino);
            if (itFirst != m_links.end()) {
                return Link(itFirst->second, nDest, sName, sPath);
            }
            m_links.emplace(st.stx_ino, sPath);
        }
        switch (st.stx_mode & S_IFMT) {
        case S_IFDIR:
            return CopySubfolder(nSource, nDest, sName, st, sPath);
        case S_IFREG:
            return CopyFile(nSource, nDest, sName, st, sPath);
        case S_IFLNK:
            return CopySymlink(nSource, nDest, sName, st, sPath);
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK:
            return CopyNode(nSource, nDest, sName, st, sPath);
        default:
            return Refusal{kirvo::status::ERROR_CANT_ACCESS_FILE,
                           "an entry of a kind that cannot be copied: " + sPath};
        }
    }

    Result<void> Link(const std::string& sFirst, int nDest, const std::string& sName,
                      const std::string& sPath) {
        const UniqueFd first = OpenBeneath(m_nDestTop, sFirst, O_PATH | O_NOFOLLOW);
        if (!first.Valid() || linkat(first.Get(), "", nDest, sName.c_str(), AT_EMPTY_PATH) != 0) {
            return ErrnoRefusal(errno, "linking " + sPath + " to " + sFirst);
        }
        return {};
    }

    Result<void> CopySubfolder(int nSource, int nDest, const std::string& sName,
                               const struct statx& st, const std::string& sPath) {
        const UniqueFd from = OpenBeneath(nSource, sName, O_RDONLY | O_DIRECTORY | O_NOATIME);
        if (!from.Valid()) {
            return ErrnoRefusal(errno, "opening the folder " + sPath);
        }
        if (mkdirat(nDest, sName.c_str(), 0700) != 0) {
            return ErrnoRefusal(errno, "making the folder " + sPath);
        }
        const UniqueFd to = OpenBeneath(nDest, sName, O_RDONLY | O_DIRECTORY);
        if (!to.Valid()) {
            return ErrnoRefusal(errno, "opening the new folder " + sPath);
        }
        if (auto done = CopyFolder(from.Get(), to.Get(), sPath); !done) {
            return Unexpected(std::move(done.error()));
        }
        return FinishFd(from.Get(), to.Get(), st, sPath);
    }

    Result<void> CopyFile(int nSource, int nDest, const std::string& sName, const struct statx& st,
                          const std::string& sPath) {
        const UniqueFd from = OpenBeneath(nSource, sName, O_RDONLY | O_NOATIME | O_NONBLOCK);
        if (!from.Valid()) {
            return ErrnoRefusal(errno, "opening " + sPath);
        }
        struct statx opened {};
        if (!StatEntry(from.Get(), "", opened) || !(StampOf(opened) == StampOf(st))) {
            return Changed(sPath);
        }
        const UniqueFd to = OpenBeneath(nDest, sName, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!to.Valid()) {
            return ErrnoRefusal(errno, "making " + sPath);
        }
        if (auto done = CopyData(from.Get(), to.Get(), st.stx_size, sPath); !done) {
            return Unexpected(std::move(done.error()));
        }
        if (auto done = FinishFd(from.Get(), to.Get(), st, sPath); !done) {
            return Unexpected(std::move(done.error()));
        }
        struct statx after {};
        if (!StatEntry(from.Get(), "", after) || !(StampOf(after) == StampOf(st))) {
            return Changed(sPath);
        }
        return {};
    }

    // Data ranges only, so that holes stay holes; the size is set last for a hole at
    // the end.
    Result<void> CopyData(int nFrom, int nTo, std::uint64_t nSize, const std::string& sPath) {
        off_t nAt = 0;
        const auto nEnd = static_cast<off_t>(nSize);
        while (nAt < nEnd) {
            const off_t nData = lseek(nFrom, nAt, SEEK_DATA);
            if (nData < 0) {
                if (errno == ENXIO) {
                    break;
                }
                return ErrnoRefusal(errno, "reading " + sPath);
            }
            off_t nHole = lseek(nFrom, nData, SEEK_HOLE);
            if (nHole < 0) {
                return ErrnoRefusal(errno, "reading " + sPath);
            }
            nHole = std::min(nHole, nEnd);
            m_progress.nBytesDone += static_cast<std::uint64_t>(nData - nAt);
            for (off_t nPos = nData; nPos < nHole;) {
                if (Cancelled(m_progress)) {
                    return Refusal{kirvo::status::ERROR_OPERATION_ABORTED, "cancelled"};
                }
                const auto nWant = static_cast<std::size_t>(
                    std::min<off_t>(nHole - nPos, static_cast<off_t>(m_buffer.size())));
                const ssize_t nRead = pread(nFrom, m_buffer.data(), nWant, nPos);
                if (nRead < 0) {
                    return ErrnoRefusal(errno, "reading " + sPath);
                }
                if (nRead == 0) {
                    return Changed(sPath); // shorter than it was
                }
                for (ssize_t nDone = 0; nDone < nRead;) {
                    const ssize_t nWritten =
                        pwrite(nTo, m_buffer.data() + nDone,
                               static_cast<std::size_t>(nRead - nDone), nPos + nDone);
                    if (nWritten < 0) {
                        return ErrnoRefusal(errno, "writing " + sPath);
                    }
                    nDone += nWritten;
                }
                nPos += nRead;
                m_progress.nBytesDone += static_cast<std::uint64_t>(nRead);
            }
            nAt = nHole;
        }
        m_progress.nBytesDone += static_cast<std::uint64_t>(nEnd - std::min(nAt, nEnd));
        if (ftruncate(nTo, nEnd) != 0) {
            return ErrnoRefusal(errno, "writing " + sPath);
        }
        return {};
    }

    Result<void> CopySymlink(int nSource, int nDest, const std::string& sName,
                             const struct statx& st, const std::string& sPath) {
        std::string target(static_cast<std::size_t>(st.stx_size) + 1, '\0');
        const ssize_t nLength = readlinkat(nSource, sName.c_str(), target.data(), target.size());
        if (nLength < 0) {
            return ErrnoRefusal(errno, "reading the link " + sPath);
        }
        if (static_cast<std::uint64_t>(nLength) != st.stx_size) {
            return Changed(sPath);
        }
        target.resize(static_cast<std::size_t>(nLength));
        if (symlinkat(target.c_str(), nDest, sName.c_str()) != 0) {
            return ErrnoRefusal(errno, "making the link " + sPath);
        }
        return FinishByName(nSource, nDest, sName, st, sPath);
    }

    Result<void> CopyNode(int nSource, int nDest, const std::string& sName, const struct statx& st,
                          const std::string& sPath) {
        const dev_t nDevice = makedev(st.stx_rdev_major, st.stx_rdev_minor);
        if (mknodat(nDest, sName.c_str(), (st.stx_mode & S_IFMT) | 0600, nDevice) != 0) {
            return ErrnoRefusal(errno, "making " + sPath);
        }
        return FinishByName(nSource, nDest, sName, st, sPath);
    }

    // Entries that are not opened (a device might act on an open): by name in folders
    // that only root can write to.
    Result<void> FinishByName(int nSource, int nDest, const std::string& sName,
                              const struct statx& st, const std::string& sPath) {
        const char* pszName = sName.c_str();
        if (fchownat(nDest, pszName, st.stx_uid, st.stx_gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoRefusal(errno, "setting the owner of " + sPath);
        }
        if (auto done = CopyXattrs(XattrTarget(nSource, sName), XattrTarget(nDest, sName), sPath);
            !done) {
            return Unexpected(std::move(done.error()));
        }
        if (!S_ISLNK(st.stx_mode) && fchmodat(nDest, pszName, st.stx_mode & 07777, 0) != 0) {
            return ErrnoRefusal(errno, "setting the mode of " + sPath);
        }
        const timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                                   {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
        if (utimensat(nDest, pszName, times, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoRefusal(errno, "setting the times of " + sPath);
        }
        return {};
    }

    int m_nDestTop;
    const Snapshot& m_snapshot;
    Progress& m_progress;
    const PausePoint& m_pause;
    std::vector<char> m_buffer;
    // Inode of a source file with several links: the path of its first copy.
    std::unordered_map<std::uint64_t, std::string> m_links;
};

} // namespace

Result<void> CopyTree(int nSource, int nDest, const Snapshot& snapshot, Progress& progress,
                      const PausePoint& pause) {
    struct statx top {};
    if (!StatEntry(nSource, "", top)) {
        return ErrnoRefusal(errno, "looking at the folder");
    }
    const auto itTop = snapshot.find("");
    if (itTop == snapshot.end() || !(itTop->second == StampOf(top))) {
        return Changed("");
    }
    Copier copier(nDest, snapshot, progress, pause);
    if (auto done = copier.CopyFolder(nSource, nDest, ""); !done) {
        return Unexpected(std::move(done.error()));
    }
    ++progress.nEntriesDone;
    return {};
}

Result<void> OpenCopy(int nSource, int nDest, const std::vector<std::string>& dropTopAttributes) {
    struct statx top {};
    if (!StatEntry(nSource, "", top)) {
        return ErrnoRefusal(errno, "looking at the folder");
    }
    if (auto done = FinishFd(nSource, nDest, top, "the folder itself", dropTopAttributes, true);
        !done) {
        return Unexpected(std::move(done.error()));
    }
    if (fsync(nDest) != 0) {
        return ErrnoRefusal(errno, "flushing the folder itself");
    }
    return {};
}

} // namespace torbixd
