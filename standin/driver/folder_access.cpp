/*
 * Opens folders beneath a root descriptor, checks a folder's contents against a list of names, and
 * turns the errno of a failed open into a refusal.
 */
#include "driver/folder_access.h"

#include "base/open_beneath.h"
#include "conversion/tree_snapshot.h"
#include "driver/folder_names.h"
#include "protocol/errno_status.h"
#include "protocol/status_codes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace torbixd {

// sPath is rewritten in place: on success it names the folder opened, on failure the one whose
// open failed.
Result<UniqueFd> OpenNearestFolder(int nRoot, std::string& sPath) {
    UniqueFd folder = OpenDirectoryBeneath(nRoot, Relative(sPath));
    // Only a missing or non-folder step climbs: with just "/a" present, "/a/b/c" ends at "/a". Any
    // other error, such as ELOOP, ends the search at once.
    while (!folder.Valid() && (errno == ENOENT || errno == ENOTDIR) && sPath != "/") {
        sPath = ParentOf(sPath);
        folder = OpenDirectoryBeneath(nRoot, Relative(sPath));
    }
    if (!folder.Valid()) {
        return OpenRefusal(errno);
    }
    return folder;
}

Result<bool> HoldsOnly(int nFolder, std::initializer_list<std::string_view> allowed) {
    const auto names = ReadNames(nFolder);
    if (!names) {
        return ErrnoRefusal(errno, "listing the folder");
    }
    // An empty folder passes, and allowed names may be absent; one other name fails it.
    return std::all_of(names->begin(), names->end(), [&allowed](const std::string& sName) {
        return std::find(allowed.begin(), allowed.end(), sName) != allowed.end();
    });
}

Refusal OpenRefusal(int nError) {
    switch (nError) {
    case ENOENT:
        return {kirvo::StatusFromErrno(nError), "the folder does not exist"};
    case ENOTDIR:
        return {kirvo::status::ERROR_DIRECTORY, "the name, or a step of its path, is not a folder"};
    case ELOOP:
        return {kirvo::status::ERROR_CANT_RESOLVE_FILENAME,
                "a symbolic link on the folder's path, which torbixd does not follow"};
    case EXDEV:
        return {kirvo::StatusFromErrno(nError),
                "the folder's path leaves the volume into another mount"};
    default:
        return ErrnoRefusal(nError, "the folder cannot be opened");
    }
}

} // namespace torbixd
