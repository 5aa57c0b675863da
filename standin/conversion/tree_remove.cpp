#include "conversion/tree_remove.h"

#include "base/open_beneath.h"
#include "conversion/tree_snapshot.h"
#include "conversion/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace torbixd {
namespace {

constexpr std::size_t kChunk = 1 << 20;
// A file this large is overwritten by a worker of its own and written back as it goes.
constexpr std::uint64_t kLarge = 8 << 20;
// A direct write's run, and the alignment of its start, length and buffer that every
// block size up to a page meets.
constexpr std::size_t kRun = 8 << 20;
constexpr off_t kDirectAlign = 4096;

std::string Join(const std::string& sParent, const std::string& sName) {
    return sParent.empty() ? sName : sParent + "/" + sName;
}

// Overwrites every file whose links are all in the tree; the caller flushes once for
// all, before any name goes (an unlinked file's dirty pages are dropped, not written).
class Scrubber {
public:
    // A large file is left to the workers, those without holes in parts, each part by a
    // worker of its own, the others whole; a file with several names is overwritten once
    // all its names are seen.
    Result<void> Visit(int nDir, const std::string& sPath, Below& below) {
        const auto names = ReadNames(nDir);
        if (!names) {
            return ErrnoRefusal(errno, "reading the folder " + sPath);
        }
        for (const std::string& sName : *names) {
            std::string sEntry = Join(sPath, sName);
            struct statx st {};
            if (!StatEntry(nDir, sName.c_str(), st)) {
                return ErrnoRefusal(errno, "looking at " + sEntry);
            }
            if (S_ISDIR(st.stx_mode)) {
                below.folders.push_back(sName);
            } else if (S_ISREG(st.stx_mode) && st.stx_nlink == 1 && st.stx_size >= kLarge) {
                AddLarge(sName, std::move(sEntry), st, below);
            } else if (S_ISREG(st.stx_mode) && st.stx_nlink == 1) {
                if (auto done = Overwrite(nDir, sName, st.stx_ino, sEntry); !done) {
                    return done;
                }
            } else if (S_ISREG(st.stx_mode) && AllNamesSeen(st)) {
                if (auto done = Overwrite(nDir, sName, st.stx_ino, sEntry); !done) {
                    return done;
                }
            }
        }
        return {};
    }

private:
    struct Linked {
        std::uint32_t nSeen = 0;
        bool bDone = false;
    };

    static void AddLarge(const std::string& sName, std::string sEntry, const struct statx& st,
                         Below& below) {
        const auto pPath = std::make_shared<const std::string>(std::move(sEntry));
        const std::uint64_t nIno = st.stx_ino;
        if (st.stx_blocks * 512 < st.stx_size) {
            below.work.emplace_back([=](int nDir) { return Overwrite(nDir, sName, nIno, *pPath); });
            return;
        }
        const auto nEnd = static_cast<off_t>(st.stx_size);
        for (off_t nAt = 0; nAt < nEnd; nAt += static_cast<off_t>(kLarge)) {
            const off_t nTo = std::min(nEnd, nAt + static_cast<off_t>(kLarge));
            below.work.emplace_back(
                [=](int nDir) { return ZeroPart(nDir, sName, nIno, *pPath, nAt, nTo); });
        }
    }

    // One more name of a file with several seen: true once, when the last is, so that
    // a file with a name outside the tree is left as it is.
    bool AllNamesSeen(const struct statx& st) {
        std::lock_guard lock(m_mutex);
        Linked& seen = m_links[st.stx_ino];
        if (seen.bDone || ++seen.nSeen < st.stx_nlink) {
            return false;
        }
        seen.bDone = true;
        return true;
    }

    static Result<void> Overwrite(int nDir, const std::string& sName, std::uint64_t nIno,
                                  const std::string& sPath) {
        const UniqueFd file = OpenBeneath(nDir, sName, O_WRONLY | O_NONBLOCK);
        struct statx opened {};
        if (!file.Valid() || !StatEntry(file.Get(), "", opened)) {
            return ErrnoRefusal(errno, "opening " + sPath + " to overwrite it");
        }
        if (opened.stx_ino != nIno) {
            return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                           sPath + " was replaced while it was removed"};
        }
        const auto nEnd = static_cast<off_t>(opened.stx_size);
        if (opened.stx_blocks * 512 >= opened.stx_size) {
            return Zero(file.Get(), 0, nEnd, sPath); // no hole to look for
        }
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
            if (auto done = Zero(file.Get(), nData, nHole, sPath); !done) {
                return done;
            }
            nAt = nHole;
        }
        return {};
    }

    // A part of a file without holes, past the page cache where the filesystem allows it:
    // no page is dirtied and copied only to be written back, and pages still cached are
    // dropped as they are overwritten, not at the unlink. The unaligned end goes through
    // the cache.
    static Result<void> ZeroPart(int nDir, const std::string& sName, std::uint64_t nIno,
                                 const std::string& sPath, off_t nFrom, off_t nTo) {
        UniqueFd fd = OpenBeneath(nDir, sName, O_WRONLY | O_NONBLOCK | O_DIRECT);
        bool bDirect = fd.Valid();
        if (!bDirect && errno == EINVAL) {
            fd = OpenBeneath(nDir, sName, O_WRONLY | O_NONBLOCK);
        }
        struct statx opened {};
        if (!fd.Valid() || !StatEntry(fd.Get(), "", opened)) {
            return ErrnoRefusal(errno, "opening " + sPath + " to overwrite it");
        }
        if (opened.stx_ino != nIno) {
            return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                           sPath + " was replaced while it was removed"};
        }
        nTo = std::min(nTo, static_cast<off_t>(opened.stx_size));
        if (bDirect) {
            const off_t nAligned = std::max(nFrom, nTo & ~(kDirectAlign - 1));
            auto done = ZeroDirect(fd.Get(), nFrom, nAligned, sPath);
            if (!done) {
                return Unexpected(std::move(done.error()));
            }
            nFrom = *done;
            const int nFlags = fcntl(fd.Get(), F_GETFL);
            if (nFlags < 0 || fcntl(fd.Get(), F_SETFL, nFlags & ~O_DIRECT) != 0) {
                return ErrnoRefusal(errno, "overwriting " + sPath);
            }
        }
        return Zero(fd.Get(), nFrom, nTo, sPath);
    }

    // Whole runs of kRun bytes, each one call gathered from the shared buffer of zeros.
    // Where it got to: short of nEnd when the filesystem refuses a direct write after all.
    static Result<off_t> ZeroDirect(int nFile, off_t nPos, off_t nEnd, const std::string& sPath) {
        constexpr std::size_t kPieces = kRun / kChunk;
        std::array<iovec, kPieces> pieces{};
        for (iovec& piece : pieces) {
            piece = {const_cast<char*>(Zeros()), kChunk};
        }
        while (nPos < nEnd) {
            const auto nWant = std::min<off_t>(nEnd - nPos, static_cast<off_t>(kRun));
            const auto nCount = static_cast<int>((nWant + kChunk - 1) / kChunk);
            pieces[nCount - 1].iov_len = static_cast<std::size_t>(nWant) - (nCount - 1) * kChunk;
            const ssize_t nWritten = pwritev(nFile, pieces.data(), nCount, nPos);
            pieces[nCount - 1].iov_len = kChunk;
            if (nWritten < 0 && errno == EINVAL) {
                return nPos;
            }
            if (nWritten <= 0) {
                return ErrnoRefusal(errno, "overwriting " + sPath);
            }
            nPos += nWritten;
        }
        return nPos;
    }

    // One buffer of zeros that all workers share, aligned for direct writes.
    static const char* Zeros() {
        static const std::unique_ptr<char, decltype(&std::free)> zeros(
            [] {
                auto* p = static_cast<char*>(std::aligned_alloc(kDirectAlign, kChunk));
                std::memset(p, 0, kChunk);
                return p;
            }(),
            &std::free);
        return zeros.get();
    }

    // In runs of up to 1 MiB through the page cache.
    static Result<void> Zero(int nFile, off_t nPos, off_t nEnd, const std::string& sPath) {
        const bool bLarge = nEnd - nPos >= static_cast<off_t>(kLarge);
        while (nPos < nEnd) {
            const auto nWant =
                static_cast<std::size_t>(std::min<off_t>(nEnd - nPos, static_cast<off_t>(kChunk)));
            const ssize_t nWritten = pwrite(nFile, Zeros(), nWant, nPos);
            if (nWritten <= 0) {
                return ErrnoRefusal(errno, "overwriting " + sPath);
            }
            if (bLarge) {
                // Written back while the next run is written: the flush finds less to do.
                sync_file_range(nFile, nPos, nWritten, SYNC_FILE_RANGE_WRITE);
            }
            nPos += nWritten;
        }
        return {};
    }

    std::mutex m_mutex; // the links
    std::unordered_map<std::uint64_t, Linked> m_links;
};

// All but the folders, side by side; a pause point, one at a time, after each.
Result<void> UnlinkFiles(int nTop, const PausePoint& pause) {
    std::mutex pauseMutex;
    const FolderVisit visit = [&](int nDir, const std::string& sPath,
                                  Below& below) -> Result<void> {
        const auto entries = ReadEntries(nDir);
        if (!entries) {
            return ErrnoRefusal(errno, "reading the folder " + sPath);
        }
        for (const auto& [sName, nType, nIno] : *entries) {
            if (nType == DT_DIR || nType == DT_UNKNOWN) {
                if (nType == DT_DIR) {
                    below.folders.push_back(sName);
                }
                continue; // left to the emptying that follows
            }
            if (unlinkat(nDir, sName.c_str(), 0) != 0) {
                if (errno == EISDIR) {
                    continue; // a folder since it was read: emptied next
                }
                return ErrnoRefusal(errno, "removing " + Join(sPath, sName));
            }
            if (pause) {
                std::lock_guard lock(pauseMutex);
                pause("entry-removed");
            }
        }
        return {};
    };
    return VisitFolders(nTop, visit);
}

// Empties the folder nTop depth first, holding one folder below it open at a time: each is
// entered by its name and left by "..". Should ".." not be the folder it was entered from
// (a folder moved meanwhile), the emptying starts again from the top.
Result<void> EmptyFolder(int nTop, const std::string& sPath, const PausePoint& pause) {
    struct Level {
        std::string sName; // in the level above
        std::string sPath;
        std::uint64_t nIno = 0;
        std::vector<FolderEntry> entries; // read on entering, taken in turn
        std::size_t nNext = 0;
    };
    struct statx top {};
    if (!StatEntry(nTop, "", top)) {
        return ErrnoRefusal(errno, "looking at " + sPath);
    }
    std::vector<Level> levels;
    UniqueFd held; // the deepest level's folder, below the top
    const auto enter = [&](int nDir, std::string sName, std::string sShown,
                           std::uint64_t nIno) -> Result<void> {
        auto entries = ReadEntries(nDir);
        if (!entries) {
            return ErrnoRefusal(errno, "reading the folder " + sShown);
        }
        levels.push_back({std::move(sName), std::move(sShown), nIno, std::move(*entries), 0});
        return {};
    };
    if (auto done = enter(nTop, "", sPath, top.stx_ino); !done) {
        return done;
    }
    for (;;) {
        const int nDir = levels.size() == 1 ? nTop : held.Get();
        Level& level = levels.back();
        if (level.nNext < level.entries.size()) {
            const FolderEntry& entry = level.entries[level.nNext++];
            const std::string sEntry = level.sPath + "/" + entry.sName;
            // The folder tells the kind; a folder is opened as one, which nothing else opens
            // as.
            bool bFolder = entry.nType == DT_DIR;
            if (entry.nType == DT_UNKNOWN) {
                struct statx st {};
                if (!StatEntry(nDir, entry.sName.c_str(), st)) {
                    return ErrnoRefusal(errno, "looking at " + sEntry);
                }
                bFolder = S_ISDIR(st.stx_mode);
            }
            if (!bFolder) {
                if (unlinkat(nDir, entry.sName.c_str(), 0) != 0) {
                    return ErrnoRefusal(errno, "removing " + sEntry);
                }
                Pause(pause, "entry-removed");
                continue;
            }
            UniqueFd child = OpenBeneath(nDir, entry.sName, O_RDONLY | O_DIRECTORY);
            struct statx st {};
            if (!child.Valid() || !StatEntry(child.Get(), "", st)) {
                return ErrnoRefusal(errno, "opening the folder " + sEntry);
            }
            if (auto done = enter(child.Get(), entry.sName, sEntry, st.stx_ino); !done) {
                return done;
            }
            held = std::move(child);
            continue;
        }
        if (levels.size() == 1) {
            return {};
        }
        UniqueFd parent(openat(nDir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct statx st {};
        if (!parent.Valid() || !StatEntry(parent.Get(), "", st)) {
            return ErrnoRefusal(errno, "opening the folder that holds " + level.sPath);
        }
        if (st.stx_ino != levels[levels.size() - 2].nIno || st.stx_dev_major != top.stx_dev_major ||
            st.stx_dev_minor != top.stx_dev_minor) {
            levels.clear();
            held = UniqueFd();
            if (auto done = enter(nTop, "", sPath, top.stx_ino); !done) {
                return done;
            }
            continue;
        }
        if (unlinkat(parent.Get(), level.sName.c_str(), AT_REMOVEDIR) != 0) {
            return ErrnoRefusal(errno, "removing " + level.sPath);
        }
        Pause(pause, "entry-removed");
        levels.pop_back();
        held = levels.size() == 1 ? UniqueFd() : std::move(parent);
    }
}

// Whatever is below the open folder nDir, overwritten first when bScrub.
Result<void> RemoveBelow(int nDir, const std::string& sName, bool bScrub, const PausePoint& pause) {
    if (bScrub) {
        Scrubber scrubber;
        const FolderVisit visit = [&](int nFolder, const std::string& sPath, Below& below) {
            return scrubber.Visit(nFolder, sPath, below);
        };
        if (auto done = VisitFolders(nDir, visit); !done) {
            return Unexpected(std::move(done.error()));
        }
        if (syncfs(nDir) != 0) {
            return ErrnoRefusal(errno, "flushing the overwritten files");
        }
        Pause(pause, "overwritten");
    }
    if (auto done = UnlinkFiles(nDir, pause); !done) {
        return done;
    }
    return EmptyFolder(nDir, sName, pause);
}

} // namespace

Result<void> RemoveTree(int nParent, const std::string& sName, std::uint64_t nIno, bool bScrub,
                        const PausePoint& pause) {
    const Refusal notOurs{kirvo::status::ERROR_ALREADY_EXISTS,
                          sName + " is not the folder this conversion made"};
    Pause(pause, "removing");
    // Checked on what is opened: whoever may write the parent may put another folder under
    // the name at any moment.
    const UniqueFd dir = OpenBeneath(nParent, sName, O_RDONLY | O_DIRECTORY);
    if (!dir.Valid()) {
        if (errno == ENOENT) {
            return {};
        }
        return errno == ENOTDIR || errno == ELOOP ? notOurs
                                                  : ErrnoRefusal(errno, "opening " + sName);
    }
    struct statx st {};
    if (!StatEntry(dir.Get(), "", st)) {
        return ErrnoRefusal(errno, "looking at " + sName);
    }
    if (st.stx_ino != nIno) {
        return notOurs;
    }
    if (auto done = RemoveBelow(dir.Get(), sName, bScrub, pause); !done) {
        return done;
    }
    if (unlinkat(nParent, sName.c_str(), AT_REMOVEDIR) != 0) {
        return ErrnoRefusal(errno, "removing " + sName);
    }
    return {};
}

Result<void> RemoveHeldTree(int nTree, const std::string& sShown, bool bScrub,
                            const PausePoint& pause) {
    Pause(pause, "removing");
    struct statx top {};
    if (!StatEntry(nTree, "", top)) {
        return ErrnoRefusal(errno, "looking at " + sShown);
    }
    if (auto done = RemoveBelow(nTree, sShown, bScrub, pause); !done) {
        return done;
    }
    // The empty folder goes from wherever it is now. Should its name change once more
    // before it goes, only an empty folder can go in its place.
    const UniqueFd parent(openat(nTree, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto names = parent.Valid() ? ReadNames(parent.Get()) : std::nullopt;
    if (!names) {
        return ErrnoRefusal(errno, "reading the folder that holds " + sShown);
    }
    for (const std::string& sName : *names) {
        struct statx st {};
        if (StatEntry(parent.Get(), sName.c_str(), st) && st.stx_ino == top.stx_ino &&
            st.stx_dev_major == top.stx_dev_major && st.stx_dev_minor == top.stx_dev_minor) {
            if (unlinkat(parent.Get(), sName.c_str(), AT_REMOVEDIR) != 0) {
                return ErrnoRefusal(errno, "removing " + sShown);
            }
            return {};
        }
    }
    return {}; // removed meanwhile
}

} // namespace torbixd
