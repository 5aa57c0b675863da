#include "conversion/tree_owner.h"

#include "conversion/tree_snapshot.h"
#include "conversion/workers.h"
#include "protocol/status_codes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace torbixd {
namespace {

Refusal NotOwned(const std::string& sPath, uid_t nOwner, uid_t nClient, Reach reach) {
    if (reach == Reach::Folder) {
        return {kirvo::status::ERROR_ACCESS_DENIED,
                "uid " + std::to_string(nClient) +
                    " may cover or uncover only its own folders, and this one belongs to uid " +
                    std::to_string(nOwner)};
    }
    return {kirvo::status::ERROR_ACCESS_DENIED,
            "uid " + std::to_string(nClient) +
                " may convert only a tree that is all its own, and " +
                (sPath.empty() ? std::string("the folder") : sPath) + " belongs to uid " +
                std::to_string(nOwner)};
}

Refusal Unreadable(const std::string& sPath, int nError) {
    return {kirvo::status::ERROR_ACCESS_DENIED,
            "the owners in the tree cannot be checked at " +
                (sPath.empty() ? std::string("the folder") : sPath) + ": " + std::strerror(nError)};
}

// The walk is the conversion's own: each folder opened by its name in its parent, held
// only while something below it waits, so a tree of any depth takes a few descriptors.
Result<void> CheckBelow(int nTop, dev_t nDevice, uid_t nClient) {
    const FolderVisit visit = [nDevice, nClient](int nDir, const std::string& sPath,
                                                 Below& below) -> Result<void> {
        const auto names = ReadNames(nDir);
        if (!names) {
            return Unreadable(sPath, errno);
        }
        for (const std::string& sName : *names) {
            const std::string sBelow = sPath.empty() ? sName : sPath + "/" + sName;
            struct stat status {};
            if (::fstatat(nDir, sName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return Unreadable(sBelow, errno);
            }
            if (status.st_uid != nClient) {
                return NotOwned(sBelow, status.st_uid, nClient, Reach::Tree);
            }
            // Another mount inside refuses the conversion anyway; it is not walked here.
            if (S_ISDIR(status.st_mode) && status.st_dev == nDevice) {
                below.folders.push_back(sName);
            }
        }
        return {};
    };
    return VisitFolders(nTop, visit);
}

} // namespace

Result<void> CheckClientOwns(int nTop, uid_t nClient, Reach reach) {
    if (nClient == 0) {
        return {};
    }
    struct stat status {};
    if (::fstat(nTop, &status) != 0) {
        return Unreadable("", errno);
    }
    if (status.st_uid != nClient) {
        return NotOwned("", status.st_uid, nClient, reach);
    }
    return reach == Reach::Tree ? CheckBelow(nTop, status.st_dev, nClient) : Result<void>();
}

} // namespace torbixd
