#include "conversion/tree_snapshot.h"

#include "base/open_beneath.h"
#include "conversion/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace torbixd {
namespace {

constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_MNT_ID;

std::string Join(const std::string& sParent, const std::string& sName) {
    return sParent.empty() ? sName : sParent + "/" + sName;
}

// Folders side by side; each visit gathers its entries, then adds them under the lock.
class Walker {
public:
    Walker(const struct statx& top, WriterProbe* pProbe, bool bLinkAttributesKept)
        : m_top(top), m_pProbe(pProbe), m_bLinkAttributesKept(bLinkAttributesKept) {}

    Result<void> Visit(int nDir, const std::string& sPath, Below& below) {
        if (!sPath.empty()) {
            // The folder opened by its name is the one its parent's visit saw there.
            struct statx opened {};
            if (!StatEntry(nDir, "", opened)) {
                return ErrnoRefusal(errno, "looking at " + sPath);
            }
            std::lock_guard lock(m_mutex);
            if (m_snapshot.at(sPath).nIno != opened.stx_ino) {
                return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                               "changed while the folder was looked at: " + sPath};
            }
        }
        const auto names = ReadNames(nDir);
        if (!names) {
            return ErrnoRefusal(errno, "reading the folder " + Shown(sPath));
        }
        std::vector<std::pair<std::string, Stamp>> seen;
        seen.reserve(names->size());
        for (const std::string& sName : *names) {
            std::string sEntry = Join(sPath, sName);
            struct statx st {};
            if (!StatEntry(nDir, sName.c_str(), st)) {
                return ErrnoRefusal(errno, "looking at " + sEntry);
            }
            if (m_pProbe != nullptr && S_ISREG(st.stx_mode)) {
                if (auto done = m_pProbe->Check(nDir, sName, sEntry, st); !done) {
                    return Unexpected(std::move(done.error()));
                }
            }
            if (auto done = Check(st, sEntry); !done) {
                return Unexpected(std::move(done.error()));
            }
            if (!m_bLinkAttributesKept && S_ISLNK(st.stx_mode)) {
                if (auto done = CheckNoAttributes(nDir, sName, sEntry); !done) {
                    return Unexpected(std::move(done.error()));
                }
            }
            if (S_ISDIR(st.stx_mode)) {
                below.folders.push_back(sName);
            }
            seen.emplace_back(std::move(sEntry), StampOf(st));
        }
        std::lock_guard lock(m_mutex);
        for (auto& [sEntry, stamp] : seen) {
            if (!S_ISDIR(stamp.nMode) && stamp.nLinks > 1) {
                auto& links = m_links[stamp.nIno];
                links.first = sEntry;
                ++links.second;
            }
            m_snapshot.emplace(std::move(sEntry), stamp);
        }
        return {};
    }

    Result<void> CheckLinks() const {
        for (const auto& [nIno, seen] : m_links) {
            if (seen.second < m_snapshot.at(seen.first).nLinks) {
                return Refusal{kirvo::status::ERROR_TOO_MANY_LINKS,
                               "a hard link to a file outside the folder: " + seen.first};
            }
        }
        return {};
    }

    Snapshot m_snapshot;

private:
    static std::string Shown(const std::string& sPath) { return sPath.empty() ? "itself" : sPath; }

    Result<void> Check(const struct statx& st, const std::string& sEntry) const {
        if (st.stx_mnt_id != m_top.stx_mnt_id || st.stx_dev_major != m_top.stx_dev_major ||
            st.stx_dev_minor != m_top.stx_dev_minor) {
            return Refusal{kirvo::status::ERROR_NOT_SAME_DEVICE,
                           "a mount point inside the folder: " + sEntry};
        }
        if (S_ISSOCK(st.stx_mode)) {
            return Refusal{kirvo::status::ERROR_CANT_ACCESS_FILE,
                           "a socket file cannot be copied: " + sEntry};
        }
        return {};
    }

    // By name in its folder: a link is never opened.
    static Result<void> CheckNoAttributes(int nDir, const std::string& sName,
                                          const std::string& sEntry) {
        const std::string sPath = "/proc/self/fd/" + std::to_string(nDir) + "/" + sName;
        std::vector<char> names(XATTR_LIST_MAX);
        const ssize_t nNames = ::llistxattr(sPath.c_str(), names.data(), names.size());
        if (nNames < 0 && errno != ENOTSUP) {
            return ErrnoRefusal(errno, "listing the attributes of " + sEntry);
        }
        if (nNames > 0) {
            return Refusal{kirvo::status::ERROR_NOT_SUPPORTED,
                           "a symbolic link with extended attributes (" +
                               std::string(names.data()) +
                               "), which the engine cannot keep on a link: " + sEntry};
        }
        return {};
    }

    const struct statx& m_top;
    WriterProbe* m_pProbe;
    bool m_bLinkAttributesKept;
    std::mutex m_mutex; // the snapshot and the links
    // Inode of a file with more than one link: a path of it and the links seen.
    std::unordered_map<std::uint64_t, std::pair<std::string, std::uint32_t>> m_links;
};

std::uint64_t SaturatingMultiply(std::uint64_t nA, std::uint64_t nB) {
    std::uint64_t nProduct = 0;
    return __builtin_mul_overflow(nA, nB, &nProduct) ? UINT64_MAX : nProduct;
}

std::uint64_t SaturatingAdd(std::uint64_t nA, std::uint64_t nB) {
    std::uint64_t nSum = 0;
    return __builtin_add_overflow(nA, nB, &nSum) ? UINT64_MAX : nSum;
}

} // namespace

Stamp StampOf(const struct statx& st) {
    Stamp stamp;
    stamp.nIno = st.stx_ino;
    stamp.nMode = st.stx_mode;
    stamp.nLinks = st.stx_nlink;
    stamp.nSize = st.stx_size;
    stamp.nAllocated = st.stx_blocks * 512;
    stamp.nMtimeSec = st.stx_mtime.tv_sec;
    stamp.nMtimeNsec = st.stx_mtime.tv_nsec;
    stamp.nCtimeSec = st.stx_ctime.tv_sec;
    stamp.nCtimeNsec = st.stx_ctime.tv_nsec;
    return stamp;
}

bool StatEntry(int nDir, const char* pszName, struct statx& st) {
    const int nFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*pszName ? 0 : AT_EMPTY_PATH);
    return statx(nDir, pszName, nFlags, kStatMask, &st) == 0;
}

std::optional<std::vector<FolderEntry>> ReadEntries(int nDir) {
    // A description of its own, so that the reading position is not shared; reading it
    // moves no access time.
    const int nCopy = openat(nDir, ".", O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC);
    if (nCopy < 0) {
        return std::nullopt;
    }
    DIR* pDir = fdopendir(nCopy);
    if (pDir == nullptr) {
        const int nErrno = errno;
        close(nCopy);
        errno = nErrno;
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* pEntry = readdir(pDir);
        if (pEntry == nullptr) {
            break;
        }
        if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0) {
            entries.push_back({pEntry->d_name, pEntry->d_type, pEntry->d_ino});
        }
    }
    const int nErrno = errno;
    closedir(pDir);
    if (nErrno != 0) {
        errno = nErrno;
        return std::nullopt;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.sName < b.sName; });
    return entries;
}

std::optional<std::vector<std::string>> ReadNames(int nDir) {
    auto entries = ReadEntries(nDir);
    if (!entries) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (FolderEntry& entry : *entries) {
        names.push_back(std::move(entry.sName));
    }
    return names;
}

Result<Snapshot> TakeSnapshot(int nTop, WriterProbe* pProbe, bool bLinkAttributesKept) {
    struct statx top {};
    if (!StatEntry(nTop, "", top)) {
        return ErrnoRefusal(errno, "looking at the folder");
    }
    Walker walker(top, pProbe, bLinkAttributesKept);
    walker.m_snapshot.emplace("", StampOf(top));
    const FolderVisit visit = [&](int nDir, const std::string& sPath, Below& below) {
        return walker.Visit(nDir, sPath, below);
    };
    if (auto done = VisitFolders(nTop, visit); !done) {
        return Unexpected(std::move(done.error()));
    }
    if (auto done = walker.CheckLinks(); !done) {
        return Unexpected(std::move(done.error()));
    }
    return std::move(walker.m_snapshot);
}

Totals MeasureSnapshot(const Snapshot& snapshot) {
    Totals totals;
    std::unordered_map<std::uint64_t, bool> counted;
    for (const auto& [sPath, stamp] : snapshot) {
        ++totals.nEntries;
        if (!counted.emplace(stamp.nIno, true).second) {
            continue;
        }
        totals.nAllocated += stamp.nAllocated;
        if (S_ISREG(stamp.nMode)) {
            totals.nBytes += stamp.nSize;
        }
    }
    return totals;
}

Result<void> CheckRoom(int nDir, const Totals& totals) {
    struct statvfs fs {};
    if (fstatvfs(nDir, &fs) != 0) {
        return ErrnoRefusal(errno, "reading the free space");
    }
    // Each entry may take a block of its own beyond its data: a folder, a long link.
    const std::uint64_t nNeeded =
        SaturatingAdd(totals.nAllocated, SaturatingMultiply(totals.nEntries, fs.f_bsize));
    const std::uint64_t nFree = SaturatingMultiply(fs.f_bavail, fs.f_frsize);
    // A filesystem with no fixed number of inodes (btrfs) counts none, free or not.
    if (nNeeded > nFree || (fs.f_files != 0 && totals.nEntries > fs.f_favail)) {
        return Refusal{kirvo::status::ERROR_DISK_FULL,
                       "no room for a second copy: " + std::to_string(totals.nEntries) +
                           " entries, " + std::to_string(totals.nAllocated) + " bytes in use, " +
                           std::to_string(nFree) + " bytes free"};
    }
    return {};
}

Result<void> CompareSnapshots(const Snapshot& before, const Snapshot& after, bool bTopRenamed) {
    auto itAfter = after.begin();
    for (const auto& [sPath, stamp] : before) {
        if (itAfter == after.end() || itAfter->first != sPath) {
            const std::string& sShown =
                itAfter != after.end() && itAfter->first < sPath ? itAfter->first : sPath;
            return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                           "a name was added or removed while the folder was copied: " + sShown};
        }
        Stamp expected = stamp;
        if (sPath.empty() && bTopRenamed) {
            expected.nCtimeSec = itAfter->second.nCtimeSec;
            expected.nCtimeNsec = itAfter->second.nCtimeNsec;
        }
        if (!(expected == itAfter->second)) {
            return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                           "changed while the folder was copied: " +
                               (sPath.empty() ? std::string("the folder itself") : sPath)};
        }
        ++itAfter;
    }
    if (itAfter != after.end()) {
        return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                       "a name was added while the folder was copied: " + itAfter->first};
    }
    return {};
}

bool Exchange(int nParent, const std::string& sName, const std::string& sSibling) {
    return renameat2(nParent, sName.c_str(), nParent, sSibling.c_str(), RENAME_EXCHANGE) == 0;
}

std::optional<std::uint64_t> EntryInodeAt(int nParent, const std::string& sName) {
    const auto entries = ReadEntries(nParent);
    if (!entries) {
        return std::nullopt;
    }
    const auto found =
        std::find_if(entries->begin(), entries->end(),
                     [&sName](const FolderEntry& entry) { return entry.sName == sName; });
    if (found == entries->end()) {
        return std::nullopt;
    }
    return found->nIno;
}

std::optional<std::uint64_t> InodeAt(int nParent, const std::string& sName) {
    struct statx st {};
    if (!StatEntry(nParent, sName.c_str(), st)) {
        return std::nullopt;
    }
    return st.stx_ino;
}

} // namespace torbixd
