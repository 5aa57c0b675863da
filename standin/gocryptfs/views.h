// The plaintext views that are mounted, as the mount table says: it, not torbixd's memory,
// says which are up, so that a torbixd started again finds those its last run mounted.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace torbixd {

struct MountedView {
    std::string sCipher; // the cipher folder, the mount's source
    std::string sFolder; // where it is mounted, as the mount table says now
};

// The gocryptfs mounts whose cipher folders lie directly in sCoversDir (with its '/').
std::vector<MountedView> MountedViews(const std::string& sCoversDir);

// Whether the view's gocryptfs process still answers; one that died leaves the mount, and
// every call on it fails with ENOTCONN.
bool ViewAnswers(const std::string& sFolder);

// Takes the view away; never lazily, so a view with files open stays: -errno on failure
// (EBUSY then). A view whose process died serves nothing, and is detached.
int UnmountView(const std::string& sFolder);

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
