// Removes a tree that a conversion leaves behind: the old one after the swap, or a
// partial copy. A plaintext tree is scrubbed first: each regular file whose names are all
// in the tree has its data overwritten with zeros, and the filesystem is flushed, before
// any name goes.
//
// Overwriting in place reaches the blocks the file uses now on a filesystem that writes
// in place (ext4 with its default data=ordered journal). It does not reach copies made
// elsewhere: data journalled with data=journal, blocks an SSD's controller has moved,
// snapshots of the device or volume, backups, nor names, which stay in freed folder
// blocks.
//
// The zeros are written, not allocated: a zeroing fallocate leaves ext4's blocks as they
// were and only marks them unwritten, so the old bytes stay readable from the device.
#pragma once

#include "base/result.h"
#include "conversion/progress.h"

#include <cstdint>
#include <optional>
#include <string>

namespace torbixd {

// Removes nParent/sName with all below it when it is the folder with inode nIno; nothing
// to do when the name is gone. A different entry under the name is left alone and
// refused with ERROR_ALREADY_EXISTS.
Result<void> RemoveTree(int nParent, const std::string& sName, std::uint64_t nIno, bool bScrub,
                        const PausePoint& pause);

// Removes the folder open as nTree with all below it, wherever it is now: a conversion
// removes what it made, and the old tree, even when they were moved from the names it
// gave them. sShown names it in errors.
Result<void> RemoveHeldTree(int nTree, const std::string& sShown, bool bScrub,
                            const PausePoint& pause);

} // namespace torbixd
