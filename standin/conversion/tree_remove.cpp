#include "tree_remove.h"

#include "beneath.h"
#include "tree_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace torbixd {
namespace {

constexpr std::size_t kChunk = 1 << 20;

class Remover {
public:
    Remover(bool bScrub, const PausePoint& pause) : m_bScrub(bScrub), m_pause(pause) {}

    std::optional<Refusal> EmptyFolder(int nDir, const std::string& sPath) {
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
                if (!child.IsOpen()) {
                    return ErrnoRefusal(errno, "opening the folder " + sEntry);
                }
                if (auto refusal = EmptyFolder(child.Get(), sEntry)) {
                    return refusal;
                }
            } else if (S_ISREG(st.stx_mode) && m_bScrub && st.stx_nlink == 1) {
                // With more links the data stays reachable: the last one scrubs it.
                if (auto refusal = Scrub(nDir, sName, st, sEntry)) {
                    return refusal;
                }
            }
            if (unlinkat(nDir, sName.c_str(), S_ISDIR(st.stx_mode) ? AT_REMOVEDIR : 0) != 0) {
                return ErrnoRefusal(errno, "removing " + sEntry);
            }
            Pause(m_pause, "entry-removed");
        }
        return std::nullopt;
    }

private:
    std::optional<Refusal> Scrub(int nDir, const std::string& sName, const struct statx& st,
                                 const std::string& sPath) {
        const UniqueFd file = OpenBeneath(nDir, sName, O_WRONLY | O_NONBLOCK);
        struct statx opened {};
        if (!file.IsOpen() || !StatEntry(file.Get(), "", opened) || opened.stx_ino != st.stx_ino) {
            return ErrnoRefusal(errno, "opening " + sPath + " to overwrite it");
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
        if (fdatasync(file.Get()) != 0) {
            return ErrnoRefusal(errno, "overwriting " + sPath);
        }
        return std::nullopt;
    }

    bool m_bScrub;
    const PausePoint& m_pause;
    std::vector<char> m_zeros;
};

} // namespace

std::optional<Refusal> RemoveTree(int nParent, const std::string& sName, std::uint64_t nIno,
                                  bool bScrub, const PausePoint& pause) {
    struct statx st {};
    if (!StatEntry(nParent, sName.c_str(), st)) {
        return errno == ENOENT ? std::nullopt
                               : std::optional(ErrnoRefusal(errno, "looking at " + sName));
    }
    if (!S_ISDIR(st.stx_mode) || st.stx_ino != nIno) {
        return Refusal{ERROR_ALREADY_EXISTS, sName + " is not the folder this conversion made"};
    }
    const UniqueFd dir = OpenBeneath(nParent, sName, O_RDONLY | O_DIRECTORY);
    if (!dir.IsOpen()) {
        return ErrnoRefusal(errno, "opening " + sName);
    }
    if (auto refusal = Remover(bScrub, pause).EmptyFolder(dir.Get(), sName)) {
        return refusal;
    }
    if (unlinkat(nParent, sName.c_str(), AT_REMOVEDIR) != 0) {
        return ErrnoRefusal(errno, "removing " + sName);
    }
    return std::nullopt;
}

} // namespace torbixd
