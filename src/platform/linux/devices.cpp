// Devices as Unix stream sockets: CreateFileW connects, DeviceIoControl is one request
// frame and one reply frame, CloseHandle closes the connection.
#include "protocol/device_directory.h"
#include "protocol/errno_status.h"
#include "protocol/frame.h"
#include "protocol/unix_address.h"
#include "utf.h"
#include "win_api.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// Handles are (descriptor + 1) * 4: pointer-sized, never null, never the invalid value.
// Only descriptors opened here are accepted back. The set is made on first use, so that
// loading the library runs no initialisation.
std::mutex g_handleLock;

std::unordered_set<int>& OpenSockets() {
    static std::unordered_set<int> openSockets;
    return openSockets;
}

HANDLE HandleOf(int nSocket) {
    return reinterpret_cast<HANDLE>((static_cast<std::uintptr_t>(nSocket) + 1) * 4);
}

std::optional<int> SocketOf(HANDLE hDevice) {
    const auto nValue = reinterpret_cast<std::uintptr_t>(hDevice);
    if (nValue < 4 || nValue % 4 != 0 || nValue / 4 - 1 > static_cast<std::uintptr_t>(INT32_MAX)) {
        return std::nullopt;
    }
    const int nSocket = static_cast<int>(nValue / 4 - 1);
    std::lock_guard lock(g_handleLock);
    if (OpenSockets().count(nSocket) == 0) {
        return std::nullopt;
    }
    return nSocket;
}

// \\.\NAME with NAME one plain path component.
std::optional<std::string> DeviceSocketName(LPCWSTR pszName) {
    if (pszName == nullptr) {
        return std::nullopt;
    }
    const std::u16string_view name(pszName);
    constexpr std::u16string_view kPrefix = u"\\\\.\\";
    if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    auto socketName = kirvo::platform::Utf16ToUtf8(name.substr(kPrefix.size()));
    // Two scans for one separator each, which run many bytes a step; find_first_of looks
    // up every byte in the set.
    if (!socketName || *socketName == "." || *socketName == ".." ||
        socketName->find('/') != std::string::npos || socketName->find('\\') != std::string::npos) {
        return std::nullopt;
    }
    return socketName;
}

// A connection whose frames went out of step is useless: cut it, so later calls on the
// handle fail as a broken pipe instead of reading someone else's bytes.
BOOL FailAndCut(int nSocket, DWORD nError) {
    ::shutdown(nSocket, SHUT_RDWR);
    SetLastError(nError);
    return FALSE;
}

DWORD ErrorOf(kirvo::frame::IoResult result) {
    using kirvo::frame::IoResult;
    switch (result) {
    case IoResult::Closed:
        return ERROR_BROKEN_PIPE;
    case IoResult::Truncated:
        return ERROR_INVALID_DATA;
    case IoResult::TimedOut:
        return ERROR_SEM_TIMEOUT;
    case IoResult::Interrupted:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// A run of bytes that began and then stopped is a short frame, whatever the reason,
// unless the wait itself ran out or was cut short.
DWORD ErrorInsideFrame(kirvo::frame::IoResult result) {
    using kirvo::frame::IoResult;
    return result == IoResult::TimedOut || result == IoResult::Interrupted ? ErrorOf(result)
                                                                           : ERROR_INVALID_DATA;
}

// Reads and drops the output bytes of a failed call, keeping the frames in step.
kirvo::frame::IoResult Discard(int nSocket, std::uint32_t nBytes) {
    std::uint8_t scratch[4096];
    while (nBytes > 0) {
        const auto nChunk = std::min<std::uint32_t>(nBytes, sizeof scratch);
        const auto result = kirvo::frame::ReceiveExact(nSocket, scratch, nChunk);
        if (result != kirvo::frame::IoResult::Done) {
            return result;
        }
        nBytes -= nChunk;
    }
    return kirvo::frame::IoResult::Done;
}

// The caller's effective user, asked of the kernel only when an owner is not root: a
// device of root's needs no more, and the user may change between calls.
class Caller {
public:
    bool Is(uid_t nUser) {
        if (!m_nMe) {
            m_nMe = ::geteuid();
        }
        return nUser == *m_nMe;
    }

private:
    std::optional<uid_t> m_nMe;
};

// As Windows trusts only the kernel to make \\.\ names, a device is trusted only when
// nobody but root and the caller could have put it there: the directory is theirs and
// nobody else may write it. A directory that its group may write is allowed when the
// socket belongs to root or the caller and carries the directory's group, as torbixd's
// sockets do when it serves a group.
//
// Both are looked at by path, as the connect that follows goes by path: holding the
// directory open would pin nothing that the connect then uses. Whoever could swap the
// directory or the socket between these checks and the connect (only someone who may
// write a directory above, which this rule does not cover either way) reaches at most
// another listener, and the peer check after the connect still admits only a process of
// root or the caller.
//
// A directory found to be root's or the caller's and writable by nobody else is not
// looked at again by this process while the caller's user is the one it was found for:
// after that only its owner (root or the caller) or root could make it another's or
// writable, and a listener that anyone else then put there fails the peer check, which
// every open makes. A group-writable directory is looked at every time, since any member
// of the group may replace the socket, and a refusal is never kept.
struct KeptPlace {
    std::string sDirectory;
    uid_t nOwner = 0; // the directory's, which is root or the user it was trusted for
};
std::mutex g_placeLock;
std::optional<KeptPlace> g_keptPlace;

bool IsKeptPlace(const std::string& sDirectory, Caller& caller) {
    std::lock_guard lock(g_placeLock);
    return g_keptPlace && g_keptPlace->sDirectory == sDirectory &&
           (g_keptPlace->nOwner == 0 || caller.Is(g_keptPlace->nOwner));
}

DWORD CheckPlace(const std::string& sDirectory, const std::string& sPath, Caller& caller) {
    if (IsKeptPlace(sDirectory, caller)) {
        return ERROR_SUCCESS;
    }
    struct stat directory {};
    if (::stat(sDirectory.c_str(), &directory) != 0) {
        return kirvo::StatusFromErrno(errno);
    }
    if (!S_ISDIR(directory.st_mode)) {
        return ERROR_PATH_NOT_FOUND;
    }
    if ((directory.st_uid != 0 && !caller.Is(directory.st_uid)) ||
        (directory.st_mode & S_IWOTH) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    if ((directory.st_mode & S_IWGRP) == 0) {
        std::lock_guard lock(g_placeLock);
        g_keptPlace = KeptPlace{sDirectory, directory.st_uid};
        return ERROR_SUCCESS;
    }
    struct stat socket {};
    return ::lstat(sPath.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode) &&
                   (socket.st_uid == 0 || caller.Is(socket.st_uid)) &&
                   socket.st_gid == directory.st_gid
               ? ERROR_SUCCESS
               : ERROR_ACCESS_DENIED;
}

// The process that serves the socket, as the kernel recorded it when it began to listen.
bool IsTrustedPeer(int nSocket, Caller& caller) {
    ucred peer{};
    socklen_t nBytes = sizeof peer;
    return ::getsockopt(nSocket, SOL_SOCKET, SO_PEERCRED, &peer, &nBytes) == 0 &&
           (peer.uid == 0 || caller.Is(peer.uid));
}

// The socket is non-blocking, so that every wait on it is a poll bounded by the silence
// limit (see frame.h) and no timeout needs setting. A connect to a listener whose
// backlog is full fails at once then; it waits for room instead, as long as the limit.
bool Connect(int nSocket, const sockaddr_un& address) {
    const auto* pAddress = reinterpret_cast<const sockaddr*>(&address);
    if (::connect(nSocket, pAddress, sizeof address) == 0) {
        return true;
    }
    const int nFlags = errno == EAGAIN ? ::fcntl(nSocket, F_GETFL) : -1;
    if (nFlags < 0) {
        return false;
    }
    timeval limit{};
    limit.tv_sec = kirvo::frame::kSilenceLimitMs / 1000;
    limit.tv_usec = (kirvo::frame::kSilenceLimitMs % 1000) * 1000;
    if (::setsockopt(nSocket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::fcntl(nSocket, F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
        return false;
    }
    const bool bConnected = ::connect(nSocket, pAddress, sizeof address) == 0;
    const int nErrno = errno;
    if (::fcntl(nSocket, F_SETFL, nFlags) != 0) {
        return false;
    }
    errno = nErrno;
    return bConnected;
}

} // namespace

HANDLE CreateFileW(LPCWSTR pszName, DWORD /*nAccess*/, DWORD /*nShare*/,
                   LPSECURITY_ATTRIBUTES /*pSecurity*/, DWORD /*nDisposition*/, DWORD /*nFlags*/,
                   HANDLE /*hTemplate*/) {
    const auto socketName = DeviceSocketName(pszName);
    if (!socketName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string directory = kirvo::platform::DeviceDirectory();
    const std::string path = directory + "/" + *socketName;
    const auto address = kirvo::UnixAddress(path);
    if (!address) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }

    Caller caller;
    if (const DWORD nError = CheckPlace(directory, path, caller); nError != ERROR_SUCCESS) {
        SetLastError(nError);
        return INVALID_HANDLE_VALUE;
    }

    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nSocket < 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (!Connect(nSocket, *address)) {
        const DWORD nError = kirvo::StatusFromErrno(errno);
        ::close(nSocket);
        SetLastError(nError);
        return INVALID_HANDLE_VALUE;
    }
    // Checked before a byte is sent: whatever the directory held a moment ago, the key
    // goes only to a process of root or the caller.
    if (!IsTrustedPeer(nSocket, caller)) {
        ::close(nSocket);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard lock(g_handleLock);
    OpenSockets().insert(nSocket);
    return HandleOf(nSocket);
}

BOOL CloseHandle(HANDLE hObject) {
    const auto nSocket = SocketOf(hObject);
    if (!nSocket) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(g_handleLock);
        OpenSockets().erase(*nSocket);
    }
    ::close(*nSocket);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD nCode, LPVOID pIn, DWORD nInBytes, LPVOID pOut,
                     DWORD nOutBytes, LPDWORD pnReturned, LPOVERLAPPED pOverlapped) {
    using kirvo::frame::IoResult;
    if (pnReturned != nullptr) {
        *pnReturned = 0;
    }
    const auto nSocket = SocketOf(hDevice);
    if (!nSocket) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pOverlapped != nullptr || pnReturned == nullptr || (pIn == nullptr && nInBytes > 0) ||
        (pOut == nullptr && nOutBytes > 0) || nInBytes > kirvo::frame::kMaxInputBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint32_t nCapacity = std::min(nOutBytes, kirvo::frame::kMaxOutputBytes);

    std::uint8_t requestHeader[kirvo::frame::kRequestHeaderBytes];
    kirvo::frame::EncodeRequestHeader({nCode, nInBytes, nCapacity}, requestHeader);
    // The input goes out from the caller's buffer: no copy of it is made here.
    iovec parts[2] = {{requestHeader, sizeof requestHeader}, {pIn, nInBytes}};
    if (const IoResult sent = kirvo::frame::SendAll(*nSocket, parts, nInBytes > 0 ? 2 : 1);
        sent != IoResult::Done) {
        return FailAndCut(*nSocket,
                          sent == IoResult::Truncated ? ERROR_BROKEN_PIPE : ErrorOf(sent));
    }

    // A reply mostly arrives whole in one read: take the header and what follows of the
    // output together, never more than the frame may hold, then read whatever is missing.
    // Keep-alives that lead it are dropped; each one is a sign of life.
    constexpr std::size_t kHeader = kirvo::frame::kReplyHeaderBytes;
    std::uint8_t first[kHeader + 4096];
    const std::size_t nMost = kHeader + std::min<std::size_t>(nCapacity, sizeof first - kHeader);
    std::size_t nGot = 0;
    kirvo::frame::ReplyHeader reply{};
    for (;;) {
        if (nGot == 0) {
            if (const IoResult got = kirvo::frame::ReceiveSome(*nSocket, first, nMost, &nGot);
                got != IoResult::Done) {
                return FailAndCut(*nSocket, ErrorOf(got));
            }
        }
        if (nGot < kHeader) {
            if (const IoResult got =
                    kirvo::frame::ReceiveExact(*nSocket, first + nGot, kHeader - nGot);
                got != IoResult::Done) {
                return FailAndCut(*nSocket, ErrorInsideFrame(got));
            }
            nGot = kHeader;
        }
        std::uint8_t(&replyHeader)[kHeader] = reinterpret_cast<std::uint8_t(&)[kHeader]>(first);
        reply = kirvo::frame::DecodeReplyHeader(replyHeader);
        if (!kirvo::frame::IsKeepAlive(reply)) {
            break;
        }
        if (reply.nOutputBytes != 0) {
            return FailAndCut(*nSocket, ERROR_INVALID_DATA);
        }
        nGot -= kHeader;
        std::memmove(first, first + kHeader, nGot);
    }
    const std::size_t nArrived = nGot - kHeader;
    // More than the capacity, or bytes past the frame's own end: out of step.
    if (reply.nOutputBytes > nCapacity || nArrived > reply.nOutputBytes) {
        return FailAndCut(*nSocket, ERROR_INVALID_DATA);
    }
    if (reply.nStatus != ERROR_SUCCESS) {
        if (const IoResult got =
                Discard(*nSocket, reply.nOutputBytes - static_cast<std::uint32_t>(nArrived));
            got != IoResult::Done) {
            return FailAndCut(*nSocket, ErrorInsideFrame(got));
        }
        SetLastError(reply.nStatus);
        return FALSE;
    }
    if (nArrived > 0) {
        std::memcpy(pOut, first + kHeader, nArrived);
    }
    if (const IoResult got = kirvo::frame::ReceiveExact(
            *nSocket, static_cast<std::uint8_t*>(pOut) + nArrived, reply.nOutputBytes - nArrived);
        got != IoResult::Done) {
        // Some output arrived, then the device went away: a short frame.
        return FailAndCut(*nSocket, ErrorInsideFrame(got));
    }
    *pnReturned = reply.nOutputBytes;
    return TRUE;
}
