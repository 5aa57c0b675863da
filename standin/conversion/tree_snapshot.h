// What a tree holds, in a digest of every entry, so that a copy can be checked against it:
// taken before the copy, compared again before and after the swap. It also refuses what a
// copy cannot carry. The digest takes the same few bytes at any size of tree, so that a
// conversion's memory does not grow with it.
#pragma once

#include "base/result.h"
#include "conversion/writer_probe.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct statx;

namespace torbixd {

// What changes when anything about an entry changes: the change time moves with every
// write, attribute change, link or rename of the entry; a folder's times with each name
// added or removed in it.
struct Stamp {
    std::uint64_t nIno = 0;
    std::uint32_t nMode = 0;
    std::uint32_t nLinks = 0;
    std::uint64_t nSize = 0;
    std::uint64_t nAllocated = 0;
    std::int64_t nMtimeSec = 0;
    std::uint32_t nMtimeNsec = 0;
    std::int64_t nCtimeSec = 0;
    std::uint32_t nCtimeNsec = 0;

    // The blocks in use are not compared: the filesystem changes them with nothing written
    // (delayed allocation, an extent block added at write-back), and a write moves the
    // change time anyway.
    bool operator==(const Stamp& other) const {
        return nIno == other.nIno && nMode == other.nMode && nLinks == other.nLinks &&
               nSize == other.nSize && nMtimeSec == other.nMtimeSec &&
               nMtimeNsec == other.nMtimeNsec && nCtimeSec == other.nCtimeSec &&
               nCtimeNsec == other.nCtimeNsec;
    }
};

Stamp StampOf(const struct statx& st);

struct Totals {
    std::uint64_t nEntries = 0;   // every name, the top included
    std::uint64_t nBytes = 0;     // sizes of regular files, each inode once
    std::uint64_t nAllocated = 0; // blocks in use, each inode once
};

// Every entry below the top with its path and stamp, each hashed with a key of this
// process that nobody outside it learns, the hashes added up lane by lane: the same set of
// entries gives the same sum in any order, and a changed one a sum that nobody can aim at.
class EntryDigest {
public:
    void Add(const std::string& sPath, const Stamp& stamp);
    void Add(const EntryDigest& other);
    bool operator==(const EntryDigest& other) const = default;

private:
    std::array<std::uint64_t, 2> m_sum{};
};

struct Snapshot {
    Stamp top;
    EntryDigest below;
    Totals totals;
};

// Walks the tree below nTop, never following a link nor entering another mount. Refuses
// a socket (ERROR_CANT_ACCESS_FILE), a mount point (ERROR_NOT_SAME_DEVICE) and a file
// with links outside the tree (ERROR_TOO_MANY_LINKS); with a probe, a regular file open
// for writing (ERROR_SHARING_VIOLATION); unless bLinkAttributesKept, a symbolic link with
// extended attributes (ERROR_NOT_SUPPORTED).
Result<Snapshot> TakeSnapshot(int nTop, WriterProbe* pProbe = nullptr,
                              bool bLinkAttributesKept = true);

// ERROR_DISK_FULL unless the filesystem of nDir has room for a second copy.
Result<void> CheckRoom(int nDir, const Totals& totals);

// ERROR_SHARING_VIOLATION when a name was added or removed, or an entry changed. The top's
// change time is left out when it has been renamed since.
Result<void> CompareSnapshots(const Snapshot& before, const Snapshot& after, bool bTopRenamed);

// The names in a directory, in byte order, without "." and "..", read without moving its
// access time. None, errno set, when it cannot be read.
std::optional<std::vector<std::string>> ReadNames(int nDir);

// The same with each name's kind as the folder tells it (DT_DIR, ...; DT_UNKNOWN where the
// filesystem does not say) and the inode its entry names, which a mount over it leaves.
struct FolderEntry {
    std::string sName;
    unsigned char nType = 0;
    std::uint64_t nIno = 0;
};
std::optional<std::vector<FolderEntry>> ReadEntries(int nDir);

// statx without following the last name nor triggering an automount.
bool StatEntry(int nDir, const char* pszName, struct statx& st);

// The inode that nParent's entry sName names on its own filesystem, beneath anything
// mounted over it; none when it is not there. Reads the whole folder.
std::optional<std::uint64_t> EntryInodeAt(int nParent, const std::string& sName);

// The inode of the entry sName in nParent, not followed; none when it is not there.
std::optional<std::uint64_t> InodeAt(int nParent, const std::string& sName);

// Swaps the two entries of nParent in one step (RENAME_EXCHANGE).
bool Exchange(int nParent, const std::string& sName, const std::string& sSibling);

} // namespace torbixd
