#include "visible_mounts.h"

#include "device_link/fs_uuid.h"
#include "device_link/volume_guid.h"
#include "own_process.h"
#include "protocol/errno_status.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

namespace kirvo::platform {

namespace {

// The calling thread's mount namespace, as "mnt:[inode]"; empty without namespaces, when
// the process has one table. Read as a link, which costs the kernel less than a stat.
using NamespaceLink = std::array<char, 64>;

NamespaceLink CallingNamespace() {
    NamespaceLink link{};
    const std::size_t nMax = link.size() - 1;
    if (readlink("/proc/thread-self/ns/mnt", link.data(), nMax) < 0 &&
        readlink("/proc/self/ns/mnt", link.data(), nMax) < 0) {
        link.fill(0);
    }
    return link;
}

// One table for the whole process, as its threads mostly share one namespace; a thread
// in another namespace replaces it.
struct Cache {
    std::mutex lock;
    // Whose table is kept: a namespace, and the process, as a child after fork shares its
    // parent's open mountinfo, whose change reports go to whichever polls first.
    NamespaceLink owner{};
    pid_t nProcess = 0;
    int nMountInfo = -1; // open for owner, reporting the changes since the last read
    std::optional<VisibleMounts> mounts;

    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() { Forget(); }

    void Forget() {
        mounts.reset();
        if (nMountInfo >= 0) {
            close(nMountInfo);
            nMountInfo = -1;
        }
    }

    // Whether the kept table may differ from the kernel's: the kernel marks the open
    // mountinfo with POLLPRI and POLLERR after each change, and poll clears the mark.
    bool IsStale() const {
        pollfd entry{nMountInfo, POLLPRI, 0};
        return poll(&entry, 1, 0) != 0;
    }

    // Reads the table, of the calling thread's namespace when bFresh or nothing is open,
    // else from the descriptor that reports changes to the kept one. The descriptor is
    // opened before the read, so a change during the read is reported.
    DWORD Read(bool bFresh) {
        mounts.reset();
        if (bFresh) {
            Forget();
        }
        if (nMountInfo < 0) {
            nMountInfo = OpenMountInfo();
            if (nMountInfo < 0) {
                return kirvo::StatusFromErrno(errno);
            }
            owner = CallingNamespace();
            nProcess = OwnProcess();
        }
        std::vector<MountEntry> table;
        if (const DWORD nError = ReadMountTable(nMountInfo, table); nError != ERROR_SUCCESS) {
            Forget();
            return nError;
        }
        mounts.emplace(std::move(table));
        return ERROR_SUCCESS;
    }
};

} // namespace

namespace {

std::unordered_set<std::uint64_t> IdsOf(const std::vector<MountEntry>& table) {
    std::unordered_set<std::uint64_t> ids;
    ids.reserve(table.size());
    for (const MountEntry& mount : table) {
        ids.insert(static_cast<std::uint64_t>(mount.nId));
    }
    return ids;
}

} // namespace

VisibleMounts::VisibleMounts(std::vector<MountEntry> table)
    : m_ids(IdsOf(table)), m_index(KeepVisibleMounts(std::move(table))) {}

const std::u16string& VisibleMounts::VolumeName(const MountEntry& mount) {
    auto it = m_names.find(&mount);
    if (it == m_names.end()) {
        const std::string sSeed = VolumeGuidSeed(mount, FindFilesystemUuid(mount));
        it = m_names.emplace(&mount, VolumeNameFromSeed(sSeed)).first;
    }
    return it->second;
}

DWORD LookUpVisibleMounts(std::optional<std::uint64_t> nPathMount,
                          const std::function<void(VisibleMounts&)>& fnLook) {
    // Made at the first call, not when the library is loaded.
    static Cache cache;
    const std::optional<NamespaceLink> caller =
        nPathMount ? std::nullopt : std::optional(CallingNamespace());
    const std::lock_guard guard(cache.lock);
    const bool bOthers = cache.nMountInfo >= 0 &&
                         ((caller && cache.owner != *caller) || cache.nProcess != OwnProcess());
    if (!cache.mounts || bOthers || cache.IsStale()) {
        if (const DWORD nError = cache.Read(bOthers); nError != ERROR_SUCCESS) {
            return nError;
        }
    }
    // Polled after the path was looked at: a mount id freed and given again since the
    // read means an unmount that the poll reported, so a listed id is the path's mount.
    if (nPathMount && !cache.mounts->Lists(*nPathMount)) {
        if (const DWORD nError = cache.Read(true); nError != ERROR_SUCCESS) {
            return nError;
        }
    }
    fnLook(*cache.mounts);
    return ERROR_SUCCESS;
}

} // namespace kirvo::platform
