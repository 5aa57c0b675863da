// Copies a folder's tree into an empty folder, keeping what a user would miss: bytes and
// holes, folders, symbolic links as links, hard links inside the tree, FIFOs and device
// nodes, owner, group, mode, access and modification times, extended attributes and ACLs.
// The entries copied are checked against the snapshot taken before, so that a file that
// changed since is found rather than copied stale.
#pragma once

#include "base/result.h"
#include "conversion/progress.h"
#include "conversion/tree_snapshot.h"

#include <optional>
#include <string>
#include <vector>

namespace torbixd {

// nSource and nDest are open folders; nDest is empty and nobody else's to write (mode
// 0700, owned by root), and stays so: the copy is closed until OpenCopy. Progress counts
// entries and bytes (holes included) as they are done.
Result<void> CopyTree(int nSource, int nDest, const Snapshot& snapshot, Progress& progress,
                      const PausePoint& pause);

// Gives the copy nDest the owner, attributes (but those named in dropTopAttributes), mode
// and times that the folder nSource has now, and flushes it: from then on its owner may
// write in it. Again after a crash, an attribute already set takes the value anew.
Result<void> OpenCopy(int nSource, int nDest, const std::vector<std::string>& dropTopAttributes);

// Gives the open folder nDest the extended attributes nSource has, but its ACLs.
Result<void> CopyTopAttributes(int nSource, int nDest);

// Gives the open folder nDest the access and default ACLs nSource has, in place of its own;
// before its mode is set, which an ACL changes.
Result<void> CopyAcls(int nSource, int nDest);

} // namespace torbixd
