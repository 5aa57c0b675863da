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

// Whose table is kept: a mount namespace, and the process, as a child after fork shares
// its parent's open mountinfo, whose change reports go to whichever polls first.
struct TableOwner {
    std::array<char, 64> namespaceLink{}; // "mnt:[inode]"
    pid_t nProcess = 0;
    bool operator==(const TableOwner&) const = default;
};

TableOwner CallingOwner() {
    TableOwner owner;
    // Read as a link, which costs the kernel less than a stat of the namespace. Without
    // these files the kernel has no mount namespaces, and the process one table.
    const std::size_t nMax = owner.namespaceLink.size() - 1;
    if (readlink("/proc/thread-self/ns/mnt", owner.namespaceLink.data(), nMax) < 0 &&
        readlink("/proc/self/ns/mnt", owner.namespaceLink.data(), nMax) < 0) {
        owner.namespaceLink.fill(0);
    }
    owner.nProcess = OwnProcess();
    return owner;
}

// One table for the whole process, as its threads mostly share one namespace; a thread
// in another namespace replaces it.
struct Cache {
    std::mutex lock;
    TableOwner owner;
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

    // Reads the table of newOwner, from the descriptor that reports changes to it; the
    // descriptor is opened before the read, so a change during the read is reported.
    DWORD Read(const TableOwner& newOwner) {
        mounts.reset();
        if (nMountInfo >= 0 && owner != newOwner) {
            Forget();
        }
        if (nMountInfo < 0) {
            nMountInfo = OpenMountInfo();
            if (nMountInfo < 0) {
                return kirvo::StatusFromErrno(errno);
            }
            owner = newOwner;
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

VisibleMounts::VisibleMounts(std::vector<MountEntry> table)
    : m_index(KeepVisibleMounts(std::move(table))) {}

const std::u16string& VisibleMounts::VolumeName(const MountEntry& mount) {
    auto it = m_names.find(&mount);
    if (it == m_names.end()) {
        const std::string sSeed = VolumeGuidSeed(mount, FindFilesystemUuid(mount));
        it = m_names.emplace(&mount, VolumeNameFromSeed(sSeed)).first;
    }
    return it->second;
}

DWORD LookUpVisibleMounts(const std::function<void(VisibleMounts&)>& fnLook) {
    // Made at the first call, not when the library is loaded.
    static Cache cache;
    const TableOwner caller = CallingOwner();
    const std::lock_guard guard(cache.lock);
    if (!cache.mounts || cache.owner != caller || cache.IsStale()) {
        if (const DWORD nError = cache.Read(caller); nError != ERROR_SUCCESS) {
            return nError;
        }
    }
    fnLook(*cache.mounts);
    return ERROR_SUCCESS;
}

} // namespace kirvo::platform
