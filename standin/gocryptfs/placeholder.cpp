/*
 * Binds a cipher folder over its covered folder: the target is checked, the source cloned as a
 * detached mount, restricted, recorded, attached, and looked up once more by path. The mount calls
 * work on open descriptors, so a path changed midway does not redirect them. Until the attach
 * succeeds a refusal leaves nothing mounted, as closing the last descriptor of a detached tree
 * discards it.
 */
#include "gocryptfs/placeholder.h"

#include "base/open_beneath.h"
#include "driver/folder_access.h"
#include "protocol/status_codes.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace torbixd {

Result<void> PlacePlaceholder(ViewRecords& records, int nVolumeRoot, const CoverStore& store,
                              const CipherFolder& cipher) {
    // The leading '/' is dropped to make the path relative to the volume root: "/a/b" is opened as
    // "a/b".
    const UniqueFd folder = OpenDirectoryBeneath(nVolumeRoot, cipher.sFolder.substr(1));
    if (!folder.Valid()) {
        return ErrnoRefusal(errno, "opening the folder for its placeholder");
    }
    if (CipherNameOf(folder.Get()) != cipher.sName) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder there is not the one covered"};
    }
    // A failed check refuses just as a found file does.
    if (const auto empty = HoldsOnly(folder.Get()); !empty || !*empty) {
        return Refusal{kirvo::status::ERROR_DIR_NOT_EMPTY,
                       "the folder holds files, which its placeholder would hide"};
    }
    const UniqueFd source = store.OpenCipher(cipher.sName);
    if (!source.Valid()) {
        return ErrnoRefusal(errno, "opening the cipher folder");
    }
    // The clone is a mount of its own, so the attributes set next leave the volume's mount
    // writable.
    const UniqueFd tree(static_cast<int>(::syscall(
        SYS_open_tree, source.Get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
    if (!tree.Valid()) {
        return ErrnoRefusal(errno, "binding the cipher folder");
    }
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    // Set while the tree is still detached, so the folder is at no moment writable through it.
    if (::syscall(SYS_mount_setattr, tree.Get(), "", AT_EMPTY_PATH, &attributes,
                  sizeof attributes) != 0) {
        return ErrnoRefusal(errno, "making the placeholder read-only");
    }
    const std::optional<MountIdentity> identity = IdentityOf(tree.Get());
    if (!identity) {
        return ErrnoRefusal(errno, "examining the placeholder");
    }
    const ViewRecord record{MountKind::Placeholder, *identity, cipher.sName, cipher.sFolder};
    if (auto recorded = records.Put(record); !recorded) {
        return recorded;
    }
    if (::syscall(SYS_move_mount, tree.Get(), "", folder.Get(), "",
                  MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        // Kept first, since Drop may overwrite errno.
        const int nError = errno;
        records.Drop(record.sFolder);
        return ErrnoRefusal(nError, "putting the placeholder on the folder");
    }
    // No mount found there also compares unequal, as identity holds a value here. The descriptor
    // still refers to the mount once attached, so the unmount reaches it wherever the folder went.
    if (MountAt(nVolumeRoot, record.sFolder) != identity) {
        ::umount2(("/proc/self/fd/" + std::to_string(tree.Get())).c_str(), MNT_DETACH);
        records.Drop(record.sFolder);
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       "the folder moved while its placeholder was put on: it is taken away"};
    }
    return {};
}

} // namespace torbixd
