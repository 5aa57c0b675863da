/*
 * Walks the open descriptors of the other processes and lists those that refer to files encrypted
 * with one of the given keys. FindHolders narrows the candidates with stat, then UsesKey opens
 * each one left and compares its policy's key identifier.
 */
#include "fscrypt/open_holders.h"

#include "base/processes.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace torbixd {
namespace {

// Whether the open file is encrypted with one of the keys.
bool UsesKey(const std::string& sLink, const std::vector<KeyIdentifier>& keys) {
    // Goes through the /proc link, so it reaches the open file even if that was renamed or
    // deleted.
    const UniqueFd file(::open(sLink.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    FolderPolicy policy;
    return file.Valid() && GetPolicy(file.Get(), policy) == 0 &&
           policy.kind == FolderPolicy::Kind::Version2 &&
           std::find(keys.begin(), keys.end(), policy.identifier) != keys.end();
}

} // namespace

std::vector<kirvo::FileHolder> FindHolders(dev_t nVolume, const std::vector<KeyIdentifier>& keys) {
    std::vector<kirvo::FileHolder> holders;
    if (keys.empty()) {
        return holders;
    }
    const std::string sSelf = std::to_string(::getpid());
    for (const std::string& sPid : ProcessIds()) {
        if (sPid == sSelf) {
            continue;
        }
        for (const std::string& sFd : OpenDescriptors(sPid)) {
            const std::string sLink = "/proc/" + sPid + "/fd/" + sFd;
            struct stat status {};
            // The type is checked before UsesKey opens anything, so pipes and devices are never
            // opened. A process that has exited meanwhile fails stat and is skipped.
            if (::stat(sLink.c_str(), &status) != 0 || status.st_dev != nVolume ||
                !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) || !UsesKey(sLink, keys)) {
                continue;
            }
            holders.push_back({static_cast<std::uint32_t>(std::stoul(sPid)), CommandName(sPid),
                               LinkTarget(sLink)});
        }
    }
    return holders;
}

} // namespace torbixd
