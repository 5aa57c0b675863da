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

#include <sodium.h>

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

// The top's path is empty, so its entries become "a" and not "/a", the same form in which
// VisitFolders hands paths to Visit.
std::string Join(const std::string& sParent, const std::string& sName) {
    return sParent.empty() ? sName : sParent + "/" + sName;
}

// Folders side by side; each visit adds up its entries, then adds them under the lock.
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
            const auto itSeen = m_folders.find(sPath);
            const bool bSame = itSeen != m_folders.end() && itSeen->second == opened.stx_ino;
            if (itSeen != m_folders.end()) {
                m_folders.erase(itSeen);
            }
            if (!bSame) {
                return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                               "changed while the folder was looked at: " + sPath};
            }
        }
        const auto names = ReadNames(nDir);
        if (!names) {
            return ErrnoRefusal(errno, "reading the folder " + Shown(sPath));
        }
        EntryDigest digest;
        Totals totals;
        std::vector<std::pair<std::string, Stamp>> links;
        std::vector<std::pair<std::string, std::uint64_t>> folders;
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
            const Stamp stamp = StampOf(st);
            digest.Add(sEntry, stamp);
            ++totals.nEntries;
            if (S_ISDIR(st.stx_mode)) {
                below.folders.push_back(sName);
                folders.emplace_back(std::move(sEntry), st.stx_ino);
            } else if (st.stx_nlink > 1) {
                links.emplace_back(std::move(sEntry), stamp); // counted once, under the lock
            } else {
                Count(totals, stamp);
            }
        }
        std::lock_guard lock(m_mutex);
        m_snapshot.below.Add(digest);
        m_snapshot.totals.nEntries += totals.nEntries;
        m_snapshot.totals.nBytes += totals.nBytes;
        m_snapshot.totals.nAllocated += totals.nAllocated;
        for (auto& [sEntry, stamp] : links) {
            auto [itLinks, bFirst] =
                m_links.try_emplace(stamp.nIno, Links{std::move(sEntry), 0, 0});
            if (bFirst) {
                itLinks->second.nLinks = stamp.nLinks;
                Count(m_snapshot.totals, stamp);
            }
            ++itLinks->second.nSeen;
        }
        for (auto& folder : folders) {
            m_folders.insert(std::move(folder));
        }
        return {};
    }

    Result<void> CheckLinks() const {
        for (const auto& [nIno, seen] : m_links) {
            if (seen.nSeen < seen.nLinks) {
                return Refusal{kirvo::status::ERROR_TOO_MANY_LINKS,
                               "a hard link to a file outside the folder: " + seen.sPath};
            }
        }
        return {};
    }

    Snapshot m_snapshot;

private:
    struct Links {
        std::string sPath; // the first seen
        std::uint32_t nSeen = 0;
        std::uint32_t nLinks = 0;
    };

    static std::string Shown(const std::string& sPath) { return sPath.empty() ? "itself" : sPath; }

    static void Count(Totals& totals, const Stamp& stamp) {
        totals.nAllocated += stamp.nAllocated;
        if (S_ISREG(stamp.nMode)) {
            totals.nBytes += stamp.nSize;
        }
    }

    Result<void> Check(const struct statx& st, const std::string& sEntry) const {
        // The mount ID catches a bind mount of the same filesystem, whose device numbers equal the
        // top's.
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
    std::mutex m_mutex; // the snapshot, the links and the folders
    // Inode of a file with more than one link: its names seen and its link count.
    std::unordered_map<std::uint64_t, Links> m_links;
    // Folders named by a visit and not yet visited, with the inode their name led to.
    std::unordered_map<std::string, std::uint64_t> m_folders;
};

// Gives UINT64_MAX on overflow: a wrapped product could be small and let CheckRoom accept a tree
// that does not fit.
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
    // statx counts 512-byte units whatever the filesystem's block size: 8 becomes 4096 bytes. A
    // sparse file can have far less here than in nSize.
    stamp.nAllocated = st.stx_blocks * 512;
    stamp.nMtimeSec = st.stx_mtime.tv_sec;
    stamp.nMtimeNsec = st.stx_mtime.tv_nsec;
    stamp.nCtimeSec = st.stx_ctime.tv_sec;
    stamp.nCtimeNsec = st.stx_ctime.tv_nsec;
    return stamp;
}

bool StatEntry(int nDir, const char* pszName, struct statx& st) {
    // An empty name means nDir itself, which statx accepts only with AT_EMPTY_PATH.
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

void EntryDigest::Add(const std::string& sPath, const Stamp& stamp) {
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_siphashx24_KEYBYTES> bytes{};
        randombytes_buf(bytes.data(), bytes.size());
        return bytes;
    }();
    // The fields compared, at fixed places, then the path: no two entries read alike.
    unsigned char fields[4 * 8 + 4 * 4];
    unsigned char* pAt = fields;
    const auto put = [&pAt](const auto nValue) {
        std::memcpy(pAt, &nValue, sizeof nValue);
        pAt += sizeof nValue;
    };
    put(stamp.nIno);
    put(stamp.nSize);
    put(stamp.nMtimeSec);
    put(stamp.nCtimeSec);
    put(stamp.nMode);
    put(stamp.nLinks);
    put(stamp.nMtimeNsec);
    put(stamp.nCtimeNsec);
    std::string input(reinterpret_cast<const char*>(fields), sizeof fields);
    input += sPath;
    std::array<std::uint64_t, 2> hash{};
    crypto_shorthash_siphashx24(reinterpret_cast<unsigned char*>(hash.data()),
                                reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                key.data());
    m_sum[0] += hash[0];
    m_sum[1] += hash[1];
}

void EntryDigest::Add(const EntryDigest& other) {
    m_sum[0] += other.m_sum[0];
    m_sum[1] += other.m_sum[1];
}

Result<Snapshot> TakeSnapshot(int nTop, WriterProbe* pProbe, bool bLinkAttributesKept) {
    struct statx top {};
    if (!StatEntry(nTop, "", top)) {
        return ErrnoRefusal(errno, "looking at the folder");
    }
    Walker walker(top, pProbe, bLinkAttributesKept);
    walker.m_snapshot.top = StampOf(top);
    walker.m_snapshot.totals.nEntries = 1;
    walker.m_snapshot.totals.nAllocated = walker.m_snapshot.top.nAllocated;
    const FolderVisit visit = [&](int nDir, const std::string& sPath, Below& below) {
        return walker.Visit(nDir, sPath, below);
    };
    if (auto done = VisitFolders(nTop, visit); !done) {
        return Unexpected(std::move(done.error()));
    }
    if (auto done = walker.CheckLinks(); !done) {
        return Unexpected(std::move(done.error()));
    }
    return walker.m_snapshot;
}

// The estimate is the allocated bytes plus one block per entry: 10 entries with 40960 bytes in use
// and 4096-byte blocks need 40960 + 10 * 4096 = 81920 bytes free.
Result<void> CheckRoom(int nDir, const Totals& totals) {
    struct statvfs fs {};
    if (fstatvfs(nDir, &fs) != 0) {
        return ErrnoRefusal(errno, "reading the free space");
    }
    // Each entry may take a block of its own beyond its data: a folder, a long link.
    const std::uint64_t nNeeded =
        SaturatingAdd(totals.nAllocated, SaturatingMultiply(totals.nEntries, fs.f_bsize));
    // f_bavail leaves out the blocks reserved for privileged users and is counted in units of
    // f_frsize, not f_bsize.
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
    if (before.totals.nEntries != after.totals.nEntries) {
        return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                       "a name was added or removed while the folder was copied"};
    }
    Stamp expected = before.top;
    if (bTopRenamed) {
        expected.nCtimeSec = after.top.nCtimeSec;
        expected.nCtimeNsec = after.top.nCtimeNsec;
    }
    if (!(expected == after.top)) {
        return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                       "changed while the folder was copied: the folder itself"};
    }
    if (!(before.below == after.below)) {
        return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                       "an entry changed, or a name was added or removed, while the folder was "
                       "copied"};
    }
    return {};
}

// Both names must exist already. On false, errno is the one renameat2 set.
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

// errno stays as statx set it, so a caller can tell a missing name from another failure.
std::optional<std::uint64_t> InodeAt(int nParent, const std::string& sName) {
    struct statx st {};
    if (!StatEntry(nParent, sName.c_str(), st)) {
        return std::nullopt;
    }
    return st.stx_ino;
}

} // namespace torbixd
