#include "conversion/tree_remove.h"

#include "base/open_beneath.h"
#include "conversion/tree_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Overwrites every file whose links are all in the tree; the caller flushes once for
// all, before any name goes (an unlinked file's dirty pages are dropped, not written).
class Scrubber {
public:
    std::optional<Refusal> Walk(int nDir, const std::string& sPath) {
        const auto names = ReadNames(nDir);
        if (!names) {
            return ErrnoRefusal(errno, "reading the folder " + sPath);
        }
        for (const std::string& sName : *names) {
            const std::string sEntry = Join(sPath, sName);
            struct statx st {};
            if (!StatEntry(nDir, sName.c_str(), st)) {
                return ErrnoRefusal(errno, "looking at " + sEntry);
            }
            std::optional<Refusal> refusal;
            if (S_ISDIR(st.stx_mode)) {
                const UniqueFd child = OpenBeneath(nDir, sName, O_RDONLY | O_DIRECTORY);
                refusal = child.Valid() ? Walk(child.Get(), sEntry)
                                        : ErrnoRefusal(errno, "opening the folder " + sEntry);
            } else if (S_ISREG(st.stx_mode) && st.stx_nlink == 1) {
                refusal = Overwrite(nDir, sName, st.stx_ino, sEntry);
            } else if (S_ISREG(st.stx_mode)) {
                auto& seen = m_links[st.stx_ino];
                seen.sPath = sEntry;
                seen.nLinks = st.stx_nlink;
                ++seen.nSeen;
            }
            if (refusal) {
                return refusal;
            }
        }
        return std::nullopt;
    }

    // Files with several names: once, when no name is outside the tree.
    std::optional<Refusal> OverwriteLinked(int nTop) {
        for (const auto& [nIno, seen] : m_links) {
            if (seen.nSeen == seen.nLinks) {
                if (auto refusal = Overwrite(nTop, seen.sPath, nIno, seen.sPath)) {
                    return refusal;
                }
            }
        }
        return std::nullopt;
    }

private:
    struct Linked {
        std::string sPath;
        std::uint32_t nLinks = 0;
        std::uint32_t nSeen = 0;
    };

    std::optional<Refusal> Overwrite(int nDir, const std::string& sName, std::uint64_t nIno,
                                     const std::string& sPath) {
        const UniqueFd file = OpenBeneath(nDir, sName, O_WRONLY | O_NONBLOCK);
        struct statx opened {};
        if (!file.Valid() || !StatEntry(file.Get(), "", opened)) {
            return ErrnoRefusal(errno, "opening " + sPath + " to overwrite it");
        }
        if (opened.stx_ino != nIno) {
            return Refusal{ERROR_SHARING_VIOLATION, sPath + " was replaced while it was removed"};
        }
        if (m_zeros.empty()) {
            m_zeros.assign(kChunk, '\0');
        }
        const auto nEnd = static_cast<off_t>(opened.stx_size);
        for (off_t nAt = 0; nAt < nEnd;) {
            const off_t nData = lseek(file.Get(), nAt, SEEK_DATA);
            if (nData < 0) {
                if (errno == ENXIO) {
                    break;
                }
                return ErrnoRefusal(errno, "overwriting " + sPath);
            }
            off_t nHole = lseek(file.Get(), nData, SEEK_HOLE);
            if (nHole < 0) {
                return ErrnoRefusal(errno, "overwriting " + sPath);
            }
            nHole = std::min(nHole, nEnd);
            for (off_t nPos = nData; nPos < nHole;) {
                const auto nWant = static_cast<std::size_t>(
                    std::min<off_t>(nHole - nPos, static_cast<off_t>(m_zeros.size())));
                const ssize_t nWritten = pwrite(file.Get(), m_zeros.data(), nWant, nPos);
                if (nWritten <= 0) {
                    return ErrnoRefusal(errno, "overwriting " + sPath);
                }
                nPos += nWritten;
            }
            nAt = nHole;
        }
        return std::nullopt;
    }

    std::unordered_map<std::uint64_t, Linked> m_links;
    std::vector<char> m_zeros;
};

std::optional<Refusal> EmptyFolder(int nDir, const std::string& sPath, const PausePoint& pause) {
    const auto names = ReadNames(nDir);
    if (!names) {
        return ErrnoRefusal(errno, "reading the folder " + sPath);
    }
    for (const std::string& sName : *names) {
        const std::string sEntry = sPath + "/" + sName;
        struct statx st {};
        if (!StatEntry(nDir, sName.c_str(), st)) {
            return ErrnoRefusal(errno, "looking at " + sEntry);
        }
        if (S_ISDIR(st.stx_mode)) {
            const UniqueFd child = OpenBeneath(nDir, sName, O_RDONLY | O_DIRECTORY);
            if (!child.Valid()) {
                return ErrnoRefusal(errno, "opening the folder " + sEntry);
            }
            if (auto refusal = EmptyFolder(child.Get(), sEntry, pause)) {
                return refusal;
            }
        }
        if (unlinkat(nDir, sName.c_str(), S_ISDIR(st.stx_mode) ? AT_REMOVEDIR : 0) != 0) {
            return ErrnoRefusal(errno, "removing " + sEntry);
        }
        Pause(pause, "entry-removed");
    }
    return std::nullopt;
}

} // namespace

std::optional<Refusal> RemoveTree(int nParent, const std::string& sName, std::uint64_t nIno,
                                  bool bScrub, const PausePoint& pause) {
    const Refusal notOurs{ERROR_ALREADY_EXISTS, sName + " is not the folder this conversion made"};
    Pause(pause, "removing");
    // Checked on what is opened: whoever may write the parent may put another folder under
    // the name at any moment.
    const UniqueFd dir = OpenBeneath(nParent, sName, O_RDONLY | O_DIRECTORY);
    if (!dir.Valid()) {
        return errno == ENOENT                      ? std::nullopt
               : errno == ENOTDIR || errno == ELOOP ? std::optional(notOurs)
                                                    : ErrnoRefusal(errno, "opening " + sName);
    }
    struct statx st {};
    if (!StatEntry(dir.Get(), "", st)) {
        return ErrnoRefusal(errno, "looking at " + sName);
    }
    if (st.stx_ino != nIno) {
        return notOurs;
    }
    if (bScrub) {
        Scrubber scrubber;
        if (auto refusal = scrubber.Walk(dir.Get(), "")) {
            return refusal;
        }
        if (auto refusal = scrubber.OverwriteLinked(dir.Get())) {
            return refusal;
        }
        if (syncfs(dir.Get()) != 0) {
            return ErrnoRefusal(errno, "flushing the overwritten files");
        }
        Pause(pause, "overwritten");
    }
    if (auto refusal = EmptyFolder(dir.Get(), sName, pause)) {
        return refusal;
    }
    if (unlinkat(nParent, sName.c_str(), AT_REMOVEDIR) != 0) {
        return ErrnoRefusal(errno, "removing " + sName);
    }
    return std::nullopt;
}

} // namespace torbixd
