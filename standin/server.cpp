/*
 * Serves the control device and the volumes over Unix sockets, one socket file per device, from a
 * single epoll loop. Start makes the sockets, Run waits for events, Accept admits peers and Pump
 * takes a connection through Receive, Answer and Flush. A connection holds at most one unsent
 * answer, and while that waits nothing more is read from its peer. Requests are handled inside the
 * loop, so a slow one holds up the other connections. Close destroys the Connection, so a caller
 * that sees Receive or Flush return false must not touch its reference again.
 */
#include "server.h"

#include "frame_reader.h"
#include "device_link/frame.h"
#include "log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace torbixd {

namespace frame = kirvo::frame;

namespace {

// The size of one read, not a limit on frames: a longer frame gathers in the connection's input
// over several reads.
constexpr std::size_t kReceiveChunk = 65536;

// Clears size() bytes, not the whole capacity. That is enough for a connection's input because
// ConsumeWiping zeroes the tail before it shrinks the buffer.
void Wipe(std::vector<std::uint8_t>& buffer) {
    if (!buffer.empty()) {
        ::explicit_bzero(buffer.data(), buffer.size());
    }
}

// Appends without leaving a copy behind: request bytes may be key material, so the old
// storage is wiped before a growing buffer lets go of it.
void AppendWiping(std::vector<std::uint8_t>& buffer, const std::uint8_t* pBytes,
                  std::size_t nBytes) {
    // Growing by hand keeps insert from reallocating, which would free the old storage with the
    // bytes still in it. With 100 bytes in a capacity of 128 and 100 more to come, the new
    // capacity is at least max(200, 256) = 256. pBytes must not point into the buffer, whose old
    // storage is wiped before the insert.
    if (buffer.size() + nBytes > buffer.capacity()) {
        std::vector<std::uint8_t> grown;
        grown.reserve(std::max(buffer.size() + nBytes, 2 * buffer.capacity()));
        grown.assign(buffer.begin(), buffer.end());
        Wipe(buffer);
        buffer.swap(grown);
    }
    buffer.insert(buffer.end(), pBytes, pBytes + nBytes);
}

// nBytes must not exceed the size, or nLeft wraps around. Taking 4 of 10 bytes moves the last 6 to
// the front, zeroes the 4 behind them and shrinks the buffer to 6; without the zeroing, old
// request bytes would stay beyond its end.
void ConsumeWiping(std::vector<std::uint8_t>& buffer, std::size_t nBytes) {
    const std::size_t nLeft = buffer.size() - nBytes;
    std::memmove(buffer.data(), buffer.data() + nBytes, nLeft);
    ::explicit_bzero(buffer.data() + nLeft, nBytes);
    buffer.resize(nLeft);
}

// Reads errno, so it has to run before any clean-up call that could change it.
std::string Failed(const std::string& sWhat) {
    return sWhat + ": " + std::strerror(errno);
}

bool FillAddress(const std::string& sPath, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero too, so one that exactly fills sun_path is
    // already too long.
    if (sPath.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, sPath.c_str(), sPath.size() + 1);
    return true;
}

// A socket file nobody listens on is left over from a service that died: it may go.
// One somebody listens on belongs to a running service: it must stay.
std::optional<std::string> ClearStaleSocket(const std::string& sPath, const sockaddr_un& address) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link at this path is refused below as not being a
    // socket, whatever it points to. A path that does not exist needs no clearing.
    if (::lstat(sPath.c_str(), &status) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional(Failed("cannot examine " + sPath));
    }
    if (!S_ISSOCK(status.st_mode)) {
        return sPath + " exists and is not a socket";
    }
    const int nProbe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bLive = nProbe >= 0 && ::connect(nProbe, reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address) == 0;
    if (nProbe >= 0) {
        ::close(nProbe);
    }
    if (bLive) {
        return "another service already listens on " + sPath;
    }
    if (::unlink(sPath.c_str()) != 0) {
        return Failed("cannot remove the stale socket " + sPath);
    }
    return std::nullopt;
}

} // namespace

Server::Server(Driver& driver, const SocketAccess& access) : m_driver(driver), m_access(access) {}

std::variant<std::unique_ptr<Server>, std::string>
Server::Start(const std::string& sDeviceDirectory, const SocketAccess& access, Driver& driver) {
    if (::mkdir(sDeviceDirectory.c_str(), 0755) == 0) {
        // Others reach their sockets through it; the sockets' own modes guard them.
        ::chmod(sDeviceDirectory.c_str(), 0755);
    } else if (errno != EEXIST) {
        return Failed("cannot make the device directory " + sDeviceDirectory);
    }
    // From here on the destructor cleans up: an early return closes what has been opened and
    // removes the socket files of the listeners made so far.
    std::unique_ptr<Server> pServer(new Server(driver, access));
    pServer->m_nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // A signalfd receives only signals that are blocked, and nothing here blocks them: the caller
    // must have done so, or SIGTERM and SIGINT take their usual course instead of reaching Run.
    pServer->m_nSignals = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    pServer->m_nWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pServer->m_nEpoll < 0 || pServer->m_nSignals < 0 || pServer->m_nWake < 0) {
        return Failed("cannot set up the event loop");
    }
    for (const int nFd : {pServer->m_nSignals, pServer->m_nWake}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = nFd;
        ::epoll_ctl(pServer->m_nEpoll, EPOLL_CTL_ADD, nFd, &event);
    }

    auto failure =
        pServer->Listen(sDeviceDirectory + "/" + driver.DeviceName(kControlDevice), kControlDevice);
    for (std::size_t n = 0; !failure && n < driver.Volumes().size(); ++n) {
        failure = pServer->Listen(sDeviceDirectory + "/" + driver.DeviceName(n), n);
    }
    if (failure) {
        return *failure;
    }
    return pServer;
}

std::optional<std::string> Server::Listen(const std::string& sPath, std::size_t nDevice) {
    sockaddr_un address;
    if (!FillAddress(sPath, address)) {
        return "the socket path " + sPath + " is too long";
    }
    if (auto failure = ClearStaleSocket(sPath, address)) {
        return failure;
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nSocket < 0) {
        return Failed("cannot make a socket");
    }
    // Bound under umask 077, so the socket is never open to others, even for a moment.
    const mode_t nOldMask = ::umask(077);
    const int nBound = ::bind(nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(nOldMask);
    if (nBound != 0) {
        // The text is made before close, which may change errno. The socket is closed by hand
        // because it is not yet in m_listeners, where the destructor would find it.
        const std::string sWhy = Failed("cannot bind " + sPath);
        ::close(nSocket);
        return sWhy;
    }
    // Entered as soon as the file exists, so that a failure in the steps below still has it closed
    // and unlinked by the destructor.
    m_listeners[nSocket] = Listener{sPath, nDevice};
    // The group is set before the mode: the other way round, 0660 would for a moment admit the
    // group the file was created with. Both come before listen, so no peer can connect until the
    // access is final.
    if (m_access.group && ::chown(sPath.c_str(), static_cast<uid_t>(-1), *m_access.group) != 0) {
        return Failed("cannot give " + sPath + " to the group");
    }
    if (::chmod(sPath.c_str(), m_access.group ? 0660 : 0600) != 0) {
        return Failed("cannot set the mode of " + sPath);
    }
    if (::listen(nSocket, SOMAXCONN) != 0) {
        return Failed("cannot listen on " + sPath);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = nSocket;
    if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nSocket, &event) != 0) {
        return Failed("cannot watch " + sPath);
    }
    return std::nullopt;
}

// Wipes the input of connections still open, which may hold part of a request, and removes the
// socket files so that the next start finds no stale ones.
Server::~Server() {
    for (auto& [nConnection, connection] : m_connections) {
        Wipe(connection.in);
        ::close(nConnection);
    }
    for (const auto& [nListener, listener] : m_listeners) {
        ::close(nListener);
        ::unlink(listener.sPath.c_str());
    }
    for (const int nFd : {m_nSignals, m_nWake}) {
        if (nFd >= 0) {
            ::close(nFd);
        }
    }
    if (m_nEpoll >= 0) {
        ::close(m_nEpoll);
    }
}

// Returns true after a stop and false when waiting itself fails. The wake descriptor is never
// read, so a Stop made before Run is not lost: the first wait reports it.
bool Server::Run() {
    epoll_event events[64];
    for (;;) {
        const int nReady = ::epoll_wait(m_nEpoll, events, 64, -1);
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady < 0) {
            Log(Failed("the event loop failed"));
            return false;
        }
        const LogBatch batch;
        for (int i = 0; i < nReady; ++i) {
            const int nFd = events[i].data.fd;
            if (nFd == m_nSignals) {
                signalfd_siginfo signal{};
                const ssize_t nRead = ::read(m_nSignals, &signal, sizeof signal);
                Log("stopping on signal ", nRead == sizeof signal ? signal.ssi_signo : 0u);
                // Only writes to the wake descriptor. The rest of this batch is still served, and
                // a later wait ends the loop.
                Stop();
                continue;
            }
            if (nFd == m_nWake) {
                return true;
            }
            if (m_listeners.count(nFd) != 0) {
                Accept(nFd);
            } else if (m_connections.count(nFd) != 0) {
                Pump(nFd);
            }
        }
    }
}

void Server::Stop() {
    const std::uint64_t nOne = 1;
    // Fails only when the counter is full, and then a stop is already pending.
    [[maybe_unused]] const ssize_t nWritten = ::write(m_nWake, &nOne, sizeof nOne);
}

void Server::Accept(int nListener) {
    const Listener& listener = m_listeners.at(nListener);
    // Takes waiting peers until accept4 fails, normally with EAGAIN. Other errors end the loop as
    // well; epoll is level-triggered here and reports the listener again while peers wait.
    for (;;) {
        const int nConnection =
            ::accept4(nListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nConnection < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: stop accepting until a connection closes, rather than
                // waking again and again for the same waiting peer.
                Log("out of file descriptors, new connections wait");
                PauseListeners(true);
            }
            return;
        }
        // Checked before the connection is stored or watched, so nothing a refused peer sends is
        // ever read.
        const PeerCheck peer = CheckPeer(nConnection, m_access.peers);
        if (!peer.bAllowed) {
            Log(m_driver.DeviceName(listener.nDevice), ": refused a connection from ", peer.sWho);
            ::close(nConnection);
            continue;
        }
        // The last value records the events watched and must match the registration below, because
        // Watch skips the system call when the two agree.
        m_connections[nConnection] =
            Connection{listener.nDevice, {}, {}, 0, false, static_cast<std::uint32_t>(EPOLLIN)};
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = nConnection;
        if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nConnection, &event) != 0) {
            Close(nConnection);
        }
    }
}

// Reads what has arrived, answers every whole frame, sends the answers; stops reading
// while an answer waits to be sent, so a client that does not read is not buffered for.
void Server::Pump(int nConnection) {
    Connection& connection = m_connections.at(nConnection);
    // With an answer still waiting, this wake is for sending: reading is skipped, Answer does
    // nothing and Flush goes on where it stopped.
    if (connection.out.empty() && !Receive(nConnection, connection)) {
        return;
    }
    // One read may bring several frames. Three whole ones go round three times, answered and sent
    // in order; on the fourth Answer leaves out empty, and the connection goes back to waiting for
    // input.
    for (;;) {
        Answer(connection);
        if (connection.out.empty()) {
            Watch(nConnection, connection, static_cast<std::uint32_t>(EPOLLIN));
            return;
        }
        if (!Flush(nConnection, connection)) {
            return;
        }
    }
}

// One read per wake, so a busy peer cannot keep the loop to itself; epoll reports again whatever
// stays in the socket. False means that nothing came or that the connection is closed and its
// reference dead.
bool Server::Receive(int nConnection, Connection& connection) {
    std::uint8_t chunk[kReceiveChunk];
    const ssize_t nGot = ::recv(nConnection, chunk, sizeof chunk, 0);
    if (nGot < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return false;
        }
        Close(nConnection);
        return false;
    }
    if (nGot == 0) {
        // Pump has answered the whole frames before it waits for input again, so bytes still here
        // belong to an unfinished one.
        if (!connection.in.empty()) {
            Log(m_driver.DeviceName(connection.nDevice),
                ": the peer left in the middle of a frame (", connection.in.size(),
                " bytes), dropped");
        }
        Close(nConnection);
        return false;
    }
    AppendWiping(connection.in, chunk, static_cast<std::size_t>(nGot));
    ::explicit_bzero(chunk, static_cast<std::size_t>(nGot));
    return true;
}

// Answers the first whole frame in the input, if there is one and nothing waits to go.
void Server::Answer(Connection& connection) {
    if (!connection.out.empty() || connection.bCloseAfterSend) {
        return;
    }
    const FrameRead read = ReadFrame(connection.in);
    if (read.kind == FrameRead::Kind::NeedMore) {
        return;
    }
    Reply reply;
    if (read.kind == FrameRead::Kind::Oversized) {
        // The frame cannot be skipped without reading a length nobody may send: answer,
        // then hang up.
        Log(m_driver.DeviceName(connection.nDevice), ": a frame of ", read.header.nInputBytes,
            " input bytes, over the limit; connection closed");
        reply.nStatus = ERROR_INVALID_PARAMETER;
        connection.bCloseAfterSend = true;
        // Drops all the input, including anything behind the header: where the next frame would
        // start is not looked for, as the connection closes once the answer is out.
        ConsumeWiping(connection.in, connection.in.size());
    } else {
        reply = m_driver.Handle(connection.nDevice, read.header.nCode, read.input,
                                read.header.nOutputCapacity);
        // Wiped only after Handle is done with the input. Bytes of a following frame move to the
        // front for the next call.
        ConsumeWiping(connection.in, read.nFrameBytes);
    }
    std::uint8_t replyHeader[frame::kReplyHeaderBytes];
    frame::EncodeReplyHeader({reply.nStatus, static_cast<std::uint32_t>(reply.output.size())},
                             replyHeader);
    connection.out.assign(replyHeader, replyHeader + sizeof replyHeader);
    connection.out.insert(connection.out.end(), reply.output.begin(), reply.output.end());
    connection.nSent = 0;
}

// True when everything went out and the connection stays; false when it must wait for
// the peer to read, or is gone.
bool Server::Flush(int nConnection, Connection& connection) {
    FlushLog();
    // send may take only part of the answer. If 60 of 100 bytes go out and the next call gives
    // EAGAIN, nSent stays at 60 and the next wake continues from there.
    while (connection.nSent < connection.out.size()) {
        const ssize_t nSent = ::send(nConnection, connection.out.data() + connection.nSent,
                                     connection.out.size() - connection.nSent, MSG_NOSIGNAL);
        if (nSent < 0 && errno == EINTR) {
            continue;
        }
        if (nSent < 0 && errno == EAGAIN) {
            // Replaces EPOLLIN rather than adding to it, so further requests stay in the socket
            // until this answer is gone.
            Watch(nConnection, connection, static_cast<std::uint32_t>(EPOLLOUT));
            return false;
        }
        if (nSent < 0) {
            Close(nConnection);
            return false;
        }
        connection.nSent += static_cast<std::size_t>(nSent);
    }
    connection.out.clear();
    connection.nSent = 0;
    if (connection.bCloseAfterSend) {
        Close(nConnection);
        return false;
    }
    return true;
}

void Server::Watch(int nConnection, Connection& connection, std::uint32_t nEvents) {
    if (connection.nWatched == nEvents) {
        return;
    }
    connection.nWatched = nEvents;
    epoll_event event{};
    event.events = nEvents;
    event.data.fd = nConnection;
    ::epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, nConnection, &event);
}

// The connection must still be in the map, as the result of find is used unchecked. Its input is
// wiped before the erase frees it.
void Server::Close(int nConnection) {
    FlushLog();
    const auto found = m_connections.find(nConnection);
    Wipe(found->second.in);
    m_connections.erase(found);
    ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, nConnection, nullptr);
    ::close(nConnection);
    // A descriptor has just become free, so listeners paused by Accept may try again. When none
    // are paused the call returns at once.
    PauseListeners(false);
}

void Server::PauseListeners(bool bPause) {
    if (m_bListenersPaused == bPause) {
        return;
    }
    m_bListenersPaused = bPause;
    for (const auto& [nListener, listener] : m_listeners) {
        epoll_event event{};
        // With no events asked for, a listener stays registered and its peers wait in the kernel's
        // queue; asking for EPOLLIN again reports those already waiting.
        event.events = bPause ? 0u : static_cast<std::uint32_t>(EPOLLIN);
        event.data.fd = nListener;
        ::epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, nListener, &event);
    }
}

} // namespace torbixd
