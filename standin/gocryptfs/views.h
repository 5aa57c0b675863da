// The mounts torbixd makes on a gocryptfs volume's folders, known by its own records, never
// by what the mount table says of them: a mount's source and type are whatever its maker
// chose, and any user may make a FUSE mount that names a cipher folder. Each mount is
// recorded in the state directory before it is attached (state/view_records.h), and is
// torbixd's while the mount at its folder still has the recorded id (and, for a view, FUSE
// connection); a torbixd started again takes back only those.
#pragma once

#include "base/result.h"
#include "base/unique_fd.h"
#include "state/view_records.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torbixd {

// The mount whose root the descriptor is: its id (unique for the boot where the kernel
// gives one, Linux 6.8 on, else the id the kernel may reuse) and its filesystem's device
// number, which names a FUSE connection in /sys/fs/fuse/connections.
std::optional<MountIdentity> IdentityOf(int nFd);
// The mount on the folder below the volume root ("/a/b"), entered on the last step: no
// link is followed and nothing outside the root is reached. And its identity.
UniqueFd OpenMountAt(int nRoot, const std::string& sFolder);
std::optional<MountIdentity> MountAt(int nRoot, const std::string& sFolder);

// The records of one volume, kept in memory and in "<Volume{GUID}>.views", the file written
// whole and flushed before a change is made: so a mount is recorded before it is attached,
// and forgotten only once it is gone. Safe to use from several threads.
class ViewRecords {
public:
    // The volume's records as the file keeps them; damage is an error. nVolumeRoot is the
    // volume's root, below which every recorded folder is looked for.
    static MessageResult<std::unique_ptr<ViewRecords>>
    Load(int nStateDirectory, const std::string& sDevice, int nVolumeRoot);

    Result<void> Put(const ViewRecord& record);
    void Drop(const std::string& sFolder);
    std::optional<ViewRecord> At(const std::string& sFolder) const;
    std::vector<ViewRecord> All() const;

    // Whether the mount on the recorded folder is the recorded one.
    bool Live(const ViewRecord& record) const;
    // Whether the view's gocryptfs process still answers; one that died leaves the mount,
    // and every call on it fails with ENOTCONN.
    bool Answers(const ViewRecord& record) const;
    // Takes the recorded mount away, found through its folder's parent held open, and drops
    // its record: -errno on failure (EBUSY for a view with files open, which is never
    // unmounted lazily; a view whose process died serves nothing, and is detached). A view's
    // FUSE connection is then aborted, so that copies of the mount in other mount
    // namespaces read no more and its gocryptfs process ends. A record whose mount is gone
    // already is dropped, and answers 0.
    int Unmount(const ViewRecord& record);

    // The records whose mounts are gone are dropped: after a restart, those of the mounts
    // a reboot, a crash or a hand's umount took away.
    void DropDead();

private:
    ViewRecords(int nStateDirectory, std::string sDevice, int nVolumeRoot, ViewRecordMap records)
        : m_nStateDirectory(nStateDirectory), m_sDevice(std::move(sDevice)),
          m_nVolumeRoot(nVolumeRoot), m_records(std::move(records)) {}
    Result<void> Save(const ViewRecordMap& records) const; // under m_mutex

    int m_nStateDirectory;
    std::string m_sDevice;
    int m_nVolumeRoot;
    mutable std::mutex m_mutex;
    ViewRecordMap m_records;
};

// The processes that hold something open, or their working folder, in or below sFolder:
// "1234 (cat)"; those another user than nClient runs (root is told of all) only counted,
// "2 processes of other users".
std::vector<std::string> Holders(const std::string& sFolder, uid_t nClient);

// Waits until no gocryptfs run that names a cipher folder in sCoversDir is still starting:
// a mount or an init a killed torbixd began goes on without it, and a view it mounted
// later would stand where recovery had just cleared. A run that does not end in time is
// killed. Its serving process, once a view is up, is left alone.
void AwaitStartingRuns(const std::string& sCoversDir);

} // namespace torbixd
