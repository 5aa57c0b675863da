/*
 * Finds out why a device socket cannot be used by going along its path from the outside in: the
 * device directory, the right to enter it, the socket file, the right to write to it, and last a
 * trial connection. CheckDevice stops at the first step that explains the failure, and answers
 * none when a check fails for a cause it has no sentence for. A refusal is worded with the owner
 * and mode of the thing that refused.
 */
#include "device_check.h"

#include "protocol/device_directory.h"
#include "protocol/status_codes.h"
#include "protocol/unix_address.h"

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvo_cli {
namespace {

using namespace kirvo::status;

// "owner root:kirvo, mode 0660"
std::string OwnerAndMode(const struct stat& status) {
    // An id without an entry in the user or group database is shown as its number.
    const passwd* pUser = ::getpwuid(status.st_uid);
    const group* pGroup = ::getgrgid(status.st_gid);
    char szMode[8];
    // At most four octal digits, such as 0660, and the terminator fit in the eight bytes.
    std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("owner ") +
           (pUser != nullptr ? pUser->pw_name : std::to_string(status.st_uid)) + ":" +
           (pGroup != nullptr ? pGroup->gr_name : std::to_string(status.st_gid)) + ", mode " +
           szMode;
}

Failure NotAllowed(const std::string& sWhat, const struct stat& status) {
    return {ERROR_ACCESS_DENIED, "not allowed to use " + sWhat + " (" + OwnerAndMode(status) +
                                     "): run kirvo as its owner, as root, or as a member of "
                                     "its group (torbixd --group)"};
}

// Whether anything listens on the socket; connecting is all a host can do to know. Not
// blocking: a listener whose backlog is full listens, and is not waited for.
int ConnectError(const std::string& sSocket) {
    const auto address = kirvo::UnixAddress(sSocket);
    if (!address) {
        return ENAMETOOLONG;
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0) {
        return errno;
    }
    const int nResult =
        ::connect(nSocket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    // Taken before close, which may overwrite errno.
    const int nError = nResult == 0 || errno == EAGAIN ? 0 : errno;
    ::close(nSocket);
    return nError;
}

} // namespace

std::optional<Failure> CheckDevice(const std::string& sName, const std::string& sMissingHint) {
    const std::string sDirectory = kirvo::platform::DeviceDirectory();
    const std::string sSocket = sDirectory + "/" + sName;
    const Failure missing{ERROR_FILE_NOT_FOUND,
                          "no " + sName + " in " + sDirectory + ": " + sMissingHint};
    struct stat directory {};
    if (::stat(sDirectory.c_str(), &directory) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? std::optional(missing) : std::nullopt;
    }
    // Checked before the socket: without search permission lstat would fail with EACCES, which
    // below gives no reason at all.
    if (::access(sDirectory.c_str(), X_OK) != 0 && errno == EACCES) {
        return NotAllowed(sDirectory, directory);
    }
    struct stat socketStatus {};
    // lstat does not follow a symbolic link, so a link in the socket's place is reported as not a
    // socket.
    if (::lstat(sSocket.c_str(), &socketStatus) != 0) {
        return errno == ENOENT ? std::optional(missing) : std::nullopt;
    }
    if (!S_ISSOCK(socketStatus.st_mode)) {
        return Failure{ERROR_FILE_NOT_FOUND, sSocket + " is not a socket: the device directory " +
                                                 sDirectory + " is not torbixd's"};
    }
    if (::access(sSocket.c_str(), W_OK) != 0 && errno == EACCES) {
        return NotAllowed(sSocket, socketStatus);
    }
    const int nError = ConnectError(sSocket);
    if (nError == ECONNREFUSED) {
        return Failure{ERROR_FILE_NOT_FOUND, "nothing listens on " + sSocket +
                                                 ": torbixd is not running (the socket is left "
                                                 "from an earlier run)"};
    }
    // access judges by the real user and group, connect by the effective ones, so a refusal can
    // still come here.
    if (nError == EACCES || nError == EPERM) {
        return NotAllowed(sSocket, socketStatus);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> LastSystemError() {
    return std::nullopt;
}

} // namespace kirvo_cli
