// Who may talk to torbixd: the user it runs as, root, and, when a group is named, the
// members of that group. Judged from the kernel's credentials of the connecting peer.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace torbixd {

struct PeerPolicy {
    uid_t nOwner;
    std::optional<gid_t> group;
};

struct PeerCheck {
    bool bAllowed;
    uid_t nUid;       // (uid_t)-1 when unknown
    pid_t nPid;       // 0 when unknown
    std::string sWho; // "uid 1000 gid 1000 pid 4242", for the log
};

PeerCheck CheckPeer(int nConnection, const PeerPolicy& policy);

} // namespace torbixd
