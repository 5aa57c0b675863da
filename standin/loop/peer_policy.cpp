/*
 * Judges a connecting peer by user first and by group only if that does not settle it, so the
 * group list is fetched only when it can change the verdict.
 */
#include "loop/peer_policy.h"

#include <algorithm>
#include <sys/socket.h>
#include <vector>

namespace torbixd {
namespace {

// The peer's supplementary groups, as the kernel recorded them at connect time.
std::vector<gid_t> PeerGroups(int nConnection) {
    std::vector<gid_t> groups(64);
    for (;;) {
        auto nBytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(nConnection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &nBytes) == 0) {
            groups.resize(nBytes / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE) {
            return {};
        }
        // On ERANGE the kernel has put the size it needs into nBytes: for 100 groups, 400 bytes,
        // so the next try has room for 101.
        groups.resize(nBytes / sizeof(gid_t) + 1);
    }
}

} // namespace

PeerCheck CheckPeer(int nConnection, const PeerPolicy& policy) {
    ucred credentials{};
    socklen_t nBytes = sizeof credentials;
    if (::getsockopt(nConnection, SOL_SOCKET, SO_PEERCRED, &credentials, &nBytes) != 0) {
        // Without credentials the peer is refused, before the zeroed uid could pass for root
        // below.
        return {false, static_cast<uid_t>(-1), 0, "a peer of unknown credentials"};
    }
    std::string sWho = "uid " + std::to_string(credentials.uid) + " gid " +
                       std::to_string(credentials.gid) + " pid " + std::to_string(credentials.pid);
    if (credentials.uid == policy.nOwner || credentials.uid == 0) {
        return {true, credentials.uid, credentials.pid, std::move(sWho)};
    }
    if (policy.group) {
        const auto groups = PeerGroups(nConnection);
        // The primary gid is compared separately, as the supplementary list need not contain it;
        // it still counts when PeerGroups fails and returns none.
        if (credentials.gid == *policy.group ||
            std::find(groups.begin(), groups.end(), *policy.group) != groups.end()) {
            return {true, credentials.uid, credentials.pid, std::move(sWho)};
        }
    }
    return {false, credentials.uid, credentials.pid, std::move(sWho)};
}

} // namespace torbixd
