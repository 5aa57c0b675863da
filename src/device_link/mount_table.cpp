/*
 * Reads the kernel's mount list through libmount, drops the mounts a path lookup cannot arrive at,
 * and finds which of the rest holds a path. Data passes from ReadMountTable through
 * KeepVisibleMounts into a MountIndex. Table order matters throughout: where two entries share a
 * place, the later one wins. The lookup maps are keyed by views into the entries' own strings, so
 * entries must not move or change while a map is in use.
 */
#include "mount_table.h"

#include "protocol/errno_status.h"
#include "protocol/status_codes.h"

#include <fcntl.h>
#include <libmount/libmount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <utility>

namespace kirvo::platform {

namespace {

// Drops the one reference a new table starts with, which frees it.
struct TableDeleter {
    void operator()(libmnt_table* p) const { mnt_unref_table(p); }
};
struct IterDeleter {
    void operator()(libmnt_iter* p) const { mnt_free_iter(p); }
};
struct StreamCloser {
    void operator()(FILE* p) const { fclose(p); }
};

// A null field becomes an empty string, since building a std::string from null is undefined.
std::string TextOrEmpty(const char* psz) {
    return psz != nullptr ? std::string(psz) : std::string();
}

// A mount's place: the mount it sits on and the mount point's text.
using Place = std::pair<int, std::string_view>;

// The standard library has no hash for a pair. Multiplying by a large odd constant spreads small
// mount ids over the whole word before they are mixed with the text's hash.
struct PlaceHash {
    std::size_t operator()(const Place& place) const noexcept {
        return std::hash<std::string_view>{}(place.second) ^
               (static_cast<std::size_t>(place.first) * 0x9E3779B97F4A7C15u);
    }
};

} // namespace

int OpenMountInfo() {
    // The calling thread's own table: a thread may live in another mount namespace than
    // the process's first thread.
    const int nFile = open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
    // Only a missing thread-self entry leads to the process-wide file; other failures go back to
    // the caller with errno untouched.
    if (nFile < 0 && errno == ENOENT) {
        return open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    }
    return nFile;
}

std::uint32_t ReadMountTable(int nMountInfo, std::vector<MountEntry>& mounts) {
    mounts.clear();
    const std::unique_ptr<libmnt_table, TableDeleter> pTable(mnt_new_table());
    const std::unique_ptr<libmnt_iter, IterDeleter> pIter(mnt_new_iter(MNT_ITER_FORWARD));
    if (!pTable || !pIter) {
        return kirvo::status::ERROR_NOT_ENOUGH_MEMORY;
    }
    // A stream of its own on the same open file, so that the caller's descriptor stays open.
    if (lseek(nMountInfo, 0, SEEK_SET) != 0) {
        return kirvo::StatusFromErrno(errno);
    }
    // The duplicate shares its file offset with the caller's descriptor, so parsing moves both.
    // That is why each read rewinds first, and why two reads of one descriptor must not overlap.
    const int nCopy = fcntl(nMountInfo, F_DUPFD_CLOEXEC, 0);
    if (nCopy < 0) {
        return kirvo::StatusFromErrno(errno);
    }
    const std::unique_ptr<FILE, StreamCloser> pStream(fdopen(nCopy, "r"));
    if (!pStream) {
        // Saved first because close may overwrite errno. Once fdopen succeeds the stream owns the
        // copy, so only this path closes it by hand.
        const int nErrno = errno;
        close(nCopy);
        return kirvo::StatusFromErrno(nErrno);
    }
    int nResult = mnt_table_parse_stream(pTable.get(), pStream.get(), "mountinfo");
    if (nResult < 0) {
        return kirvo::StatusFromErrno(-nResult);
    }
    mounts.reserve(static_cast<std::size_t>(std::max(mnt_table_get_nents(pTable.get()), 0)));
    libmnt_fs* pFs = nullptr;
    // libmount returns 0 for an entry, 1 at the end and a negative errno value on failure, which
    // is told apart after the loop.
    while ((nResult = mnt_table_next_fs(pTable.get(), pIter.get(), &pFs)) == 0) {
        MountEntry entry;
        entry.nId = mnt_fs_get_id(pFs);
        entry.nParentId = mnt_fs_get_parent_id(pFs);
        entry.sTarget = TextOrEmpty(mnt_fs_get_target(pFs));
        entry.sSource = TextOrEmpty(mnt_fs_get_source(pFs));
        entry.sFsType = TextOrEmpty(mnt_fs_get_fstype(pFs));
        entry.nDevice = mnt_fs_get_devno(pFs);
        // Entries without an absolute mount point are dropped, as the later prefix walks rely on a
        // leading slash.
        if (!entry.sTarget.empty() && entry.sTarget.front() == '/') {
            mounts.push_back(std::move(entry));
        }
    }
    // On this path the vector may already hold some entries, so callers must go by the status and
    // not by its contents.
    if (nResult < 0) {
        return kirvo::StatusFromErrno(-nResult);
    }
    // A table with no usable entry counts as an error, since a thread has at least a root mount.
    return mounts.empty() ? kirvo::status::ERROR_INVALID_DATA : kirvo::status::ERROR_SUCCESS;
}

std::uint32_t ReadMountTable(std::vector<MountEntry>& mounts) {
    const int nMountInfo = OpenMountInfo();
    if (nMountInfo < 0) {
        return kirvo::StatusFromErrno(errno);
    }
    const std::uint32_t nError = ReadMountTable(nMountInfo, mounts);
    close(nMountInfo);
    return nError;
}

// Works in three passes: index the mounts by id and place, decide which are reached from the root,
// then drop those covered on their own root. With 1 at "/", 2 at "/a" on 1, and 3 at "/a" on 2,
// all are reached, but 3 covers 2, so 1 and 3 remain.
std::vector<MountEntry> KeepVisibleMounts(std::vector<MountEntry> mounts) {
    const std::size_t nMounts = mounts.size();
    std::unordered_map<int, std::size_t> byId;
    std::unordered_map<Place, std::size_t, PlaceHash> byPlace; // the last mount at each place
    byId.reserve(nMounts);
    byPlace.reserve(nMounts);
    for (std::size_t i = 0; i < nMounts; ++i) {
        byId[mounts[i].nId] = i;
        byPlace[Place(mounts[i].nParentId, mounts[i].sTarget)] = i;
    }
    // Gives nMounts for "no parent", both when the parent id is not in the table and when a mount
    // names itself as parent.
    const auto parentOf = [&](std::size_t i) -> std::size_t {
        const auto it = byId.find(mounts[i].nParentId);
        return it == byId.end() || it->second == i ? nMounts : it->second;
    };
    // Whether a lookup from the root reaches the mount, given that it reaches its parent.
    const auto isReachedFromParent = [&](std::size_t i) {
        const MountEntry& mount = mounts[i];
        if (byPlace.at(Place(mount.nParentId, mount.sTarget)) != i) {
            return false;
        }
        const std::size_t nParent = parentOf(i);
        if (nParent == nMounts) {
            return true;
        }
        // Another mount on the parent, on a directory above this mount point, hides it.
        const auto isHiddenBelow = [&](std::string_view svAbove) {
            const auto it = byPlace.find(Place(mount.nParentId, svAbove));
            // A root that is its own parent is found at its own place; without this test it would
            // hide its own children.
            return it != byPlace.end() && it->second != nParent;
        };
        const std::string_view svTarget = mount.sTarget;
        if (svTarget != "/" && isHiddenBelow("/")) {
            return false;
        }
        // Tests each proper directory prefix: for "/a/b/c" these are "/a" and "/a/b". Starting at
        // 1 skips the leading slash, and the full target is left to the place check above.
        for (std::size_t nSlash = svTarget.find('/', 1); nSlash != std::string_view::npos;
             nSlash = svTarget.find('/', nSlash + 1)) {
            if (isHiddenBelow(svTarget.substr(0, nSlash))) {
                return false;
            }
        }
        return true;
    };

    // Busy marks mounts on the chain being walked, so a loop in the parent ids ends the walk. The
    // topmost mount then sees a Busy parent, which is not Yes, and the whole loop comes out as No.
    enum class Reach : unsigned char { Unknown, Busy, Yes, No };
    std::vector<Reach> reach(nMounts, Reach::Unknown);
    std::vector<std::size_t> chain;
    for (std::size_t i = 0; i < nMounts; ++i) {
        // Walk up to a mount already decided, then decide the chain top-down.
        for (std::size_t j = i; j != nMounts && reach[j] == Reach::Unknown; j = parentOf(j)) {
            reach[j] = Reach::Busy;
            chain.push_back(j);
        }
        while (!chain.empty()) {
            // The last one pushed is nearest the root, so a parent within the chain is decided
            // before its child. A mount enters the chain once only, which keeps the work linear.
            const std::size_t j = chain.back();
            chain.pop_back();
            const std::size_t nParent = parentOf(j);
            const bool bParentReached = nParent == nMounts || reach[nParent] == Reach::Yes;
            reach[j] = bParentReached && isReachedFromParent(j) ? Reach::Yes : Reach::No;
        }
    }

    // A mount on this one's root covers it. Decided for all before any entry moves out,
    // as the places point into the entries' text.
    std::vector<bool> keep(nMounts);
    for (std::size_t i = 0; i < nMounts; ++i) {
        // A mount stacked on this one's root has this id as its parent and the same mount point
        // text. A self-parented root finds itself here, which does not count as covered.
        const auto it = byPlace.find(Place(mounts[i].nId, mounts[i].sTarget));
        keep[i] = reach[i] == Reach::Yes && (it == byPlace.end() || it->second == i);
    }
    std::vector<MountEntry> visible;
    for (std::size_t i = 0; i < nMounts; ++i) {
        if (keep[i]) {
            visible.push_back(std::move(mounts[i]));
        }
    }
    return visible;
}

// Keys and pointers are taken only after the entries have reached their final place in m_mounts.
MountIndex::MountIndex(std::vector<MountEntry> visible) : m_mounts(std::move(visible)) {
    m_byTarget.reserve(m_mounts.size());
    for (const MountEntry& mount : m_mounts) {
        m_byTarget.insert_or_assign(std::string_view(mount.sTarget), &mount);
    }
}

// For "/a/bc/d" it tries "/a/bc/d", "/a/bc" and "/a". Cutting at slashes keeps a mount at "/a/b"
// from matching "/a/bc".
const MountEntry* MountIndex::FindHolding(std::string_view svPath) const {
    // The path itself, then each directory above it, longest first; the root last.
    while (!svPath.empty()) {
        if (const MountEntry* pMount = FindAt(svPath)) {
            return pMount;
        }
        const std::size_t nSlash = svPath.rfind('/');
        if (nSlash == std::string_view::npos) {
            break;
        }
        svPath = svPath.substr(0, nSlash);
    }
    // Cutting "/a" at its slash leaves an empty string, so the loop ends without having tried the
    // root.
    return FindAt("/");
}

const MountEntry* MountIndex::FindAt(std::string_view svTarget) const {
    const auto it = m_byTarget.find(svTarget);
    return it != m_byTarget.end() ? it->second : nullptr;
}

} // namespace kirvo::platform
