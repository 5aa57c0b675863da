#include "loop/server.h"

#include "base/log.h"
#include "base/safe_directory.h"
#include "base/secure_bytes.h"
#include "protocol/frame.h"
#include "protocol/wire.h"
#include "protocol/unix_address.h"
#include "loop/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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

constexpr std::size_t kReceiveChunk = 65536;
// Frames a connection gets answered in one turn of the loop before the others' turn.
constexpr int kRequestsPerTurn = 4;
// Input that all connections may hold together: room for 32 frames of the largest size.
constexpr std::size_t kInputCeiling = 32 * frame::kMaxFrameBytes;
// A frame begun must be whole, and a reply taken, within the time a client itself waits
// for a sign of life; a connection with nothing in hand may idle a minute.
constexpr auto kFrameLimit = std::chrono::milliseconds(frame::kSilenceLimitMs);
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr auto kSweepEvery = std::chrono::seconds(1);
// Half the longest gap a client allows between keep-alives.
constexpr auto kKeepAliveEvery = std::chrono::milliseconds(frame::kKeepAliveIntervalMs / 2);
// The peer closed its end (not only its sending side), as epoll reports it unasked.
constexpr std::uint32_t kHangUp = EPOLLHUP | EPOLLERR;

void Wipe(std::vector<std::uint8_t>& buffer) {
    if (!buffer.empty()) {
        ::explicit_bzero(buffer.data(), buffer.size());
    }
}

// Appends without leaving a copy behind: request bytes may be key material, so the old
// storage is wiped before a growing buffer lets go of it.
void AppendWiping(std::vector<std::uint8_t>& buffer, const std::uint8_t* pBytes,
                  std::size_t nBytes) {
    if (buffer.size() + nBytes > buffer.capacity()) {
        std::vector<std::uint8_t> grown;
        grown.reserve(std::max(buffer.size() + nBytes, 2 * buffer.capacity()));
        grown.assign(buffer.begin(), buffer.end());
        Wipe(buffer);
        buffer.swap(grown);
    }
    buffer.insert(buffer.end(), pBytes, pBytes + nBytes);
}

void ConsumeWiping(std::vector<std::uint8_t>& buffer, std::size_t nBytes) {
    const std::size_t nLeft = buffer.size() - nBytes;
    std::memmove(buffer.data(), buffer.data() + nBytes, nLeft);
    ::explicit_bzero(buffer.data() + nLeft, nBytes);
    buffer.resize(nLeft);
}

// Whether what a connection waits for (bytes in, room out) is there already. When it came
// while the loop was busy with others, the delay was the service's, not the peer's.
bool IsReady(int nConnection, std::uint32_t nWatched) {
    pollfd watched{nConnection, 0, 0};
    watched.events = static_cast<short>(((nWatched & EPOLLIN) != 0 ? POLLIN : 0) |
                                        ((nWatched & EPOLLOUT) != 0 ? POLLOUT : 0));
    return watched.events != 0 && ::poll(&watched, 1, 0) == 1;
}

std::string Failed(const std::string& sWhat) {
    return sWhat + ": " + std::strerror(errno);
}

// A socket file nobody listens on is left over from a service that died: it may go.
// One somebody listens on belongs to a running service: it must stay.
MessageResult<void> ClearStaleSocket(int nDirectory, const std::string& sName,
                                     const std::string& sPath, const sockaddr_un& address) {
    struct stat status {};
    if (::fstatat(nDirectory, sName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return Unexpected(Failed("cannot examine " + sPath));
    }
    if (!S_ISSOCK(status.st_mode)) {
        return Unexpected(sPath + " exists and is not a socket");
    }
    const int nProbe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bLive = nProbe >= 0 && ::connect(nProbe, reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address) == 0;
    if (nProbe >= 0) {
        ::close(nProbe);
    }
    if (bLive) {
        return Unexpected("another service already listens on " + sPath);
    }
    if (::unlinkat(nDirectory, sName.c_str(), 0) != 0) {
        return Unexpected(Failed("cannot remove the stale socket " + sPath));
    }
    return {};
}

} // namespace

Server::Server(Driver& driver, const SocketAccess& access)
    : m_driver(driver), m_access(access), m_chunk(kReceiveChunk) {}

MessageResult<std::unique_ptr<Server>> Server::Start(const std::string& sDeviceDirectory,
                                                     const SocketAccess& access, Driver& driver) {
    // Others reach their sockets through it; the sockets' own modes guard them. Its group
    // may write it, as clients allow for the group that torbixd serves.
    auto directory = OpenSafeDirectory(sDeviceDirectory, 0755, "device", true);
    if (!directory) {
        return Unexpected(std::move(directory.error()));
    }
    std::unique_ptr<Server> pServer(new Server(driver, access));
    pServer->m_sDirectory = sDeviceDirectory;
    pServer->m_nDirectory = *directory;
    pServer->m_nSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pServer->m_nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pServer->m_nSignals = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    pServer->m_nWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pServer->m_nEpoll < 0 || pServer->m_nSignals < 0 || pServer->m_nWake < 0 ||
        pServer->m_nSpare < 0 || driver.CompletionFd() < 0) {
        return Unexpected(Failed("cannot set up the event loop"));
    }
    for (const int nFd : {pServer->m_nSignals, pServer->m_nWake, driver.CompletionFd()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = nFd;
        ::epoll_ctl(pServer->m_nEpoll, EPOLL_CTL_ADD, nFd, &event);
    }

    auto listening = pServer->Listen(driver.DeviceName(kControlDevice), kControlDevice);
    for (std::size_t n = 0; listening && n < driver.Volumes().size(); ++n) {
        listening = pServer->Listen(driver.DeviceName(n), n);
    }
    if (!listening) {
        return Unexpected(std::move(listening.error()));
    }
    pServer->FollowViews();
    return pServer;
}

MessageResult<void> Server::Listen(const std::string& sName, std::size_t nDevice,
                                   const std::string& sView) {
    const std::string sPath = m_sDirectory + "/" + sName;
    const std::optional<sockaddr_un> found = kirvo::UnixAddress(sPath);
    if (!found) {
        return Unexpected("the socket path " + sPath + " is too long");
    }
    const sockaddr_un& address = *found;
    if (auto done = ClearStaleSocket(m_nDirectory, sName, sPath, address); !done) {
        return Unexpected(std::move(done.error()));
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nSocket < 0) {
        return Unexpected(Failed("cannot make a socket"));
    }
    // Made with its final mode: never open to others, even for a moment, and no chmod
    // that a planted name could redirect.
    const mode_t nOldMask = ::umask(m_access.group ? 0117 : 0177);
    const int nBound = ::bind(nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(nOldMask);
    if (nBound != 0) {
        const std::string sWhy = Failed("cannot bind " + sPath);
        ::close(nSocket);
        return Unexpected(sWhy);
    }
    m_listeners[nSocket] = Listener{sName, nDevice, sView};
    if (m_access.group && ::fchownat(m_nDirectory, sName.c_str(), static_cast<uid_t>(-1),
                                     *m_access.group, AT_SYMLINK_NOFOLLOW) != 0) {
        return Unexpected(Failed("cannot give " + sPath + " to the group"));
    }
    if (::listen(nSocket, SOMAXCONN) != 0) {
        return Unexpected(Failed("cannot listen on " + sPath));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = nSocket;
    if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nSocket, &event) != 0) {
        return Unexpected(Failed("cannot watch " + sPath));
    }
    return {};
}

// Connections made on it stay, and are answered on.
void Server::Unlisten(int nListener) {
    ::unlinkat(m_nDirectory, m_listeners.at(nListener).sName.c_str(), 0);
    ::close(nListener);
    m_listeners.erase(nListener);
}

// The views come and go with keys, covers and uncovers, and with gocryptfs processes
// that die or are unmounted by hand: the back ends are asked after every request and at
// every sweep, and the mount table read only when what they list changed.
void Server::FollowViews() {
    std::vector<ViewMount> views = MountedViewsOf(m_driver.Volumes());
    if (views == m_views) {
        return;
    }
    const auto devices = ViewDevices(views, m_driver.Volumes());
    if (!devices) {
        return; // the mount table could not be read: tried again at the next request
    }
    const auto same = [](const Listener& listener, const ViewDevice& device) {
        return listener.sName == device.sName && listener.nDevice == device.nVolume &&
               listener.sView == device.sFolder;
    };
    std::vector<int> gone;
    for (const auto& entry : m_listeners) {
        const Listener& listener = entry.second;
        if (!listener.sView.empty() &&
            std::none_of(devices->begin(), devices->end(),
                         [&](const ViewDevice& device) { return same(listener, device); })) {
            gone.push_back(entry.first);
        }
    }
    for (const int nListener : gone) {
        const Listener& listener = m_listeners.at(nListener);
        Log(m_driver.DeviceName(listener.nDevice), ": ", listener.sView,
            ": its view is gone, and its device ", listener.sName, " with it");
        Unlisten(nListener);
    }
    for (const ViewDevice& device : *devices) {
        if (std::any_of(m_listeners.begin(), m_listeners.end(),
                        [&](const auto& entry) { return same(entry.second, device); })) {
            continue;
        }
        if (auto listening = Listen(device.sName, device.nVolume, device.sFolder); !listening) {
            LogError(m_driver.DeviceName(device.nVolume), ": ", device.sFolder,
                     ": its view's device is not served: ", listening.error());
        } else {
            Log(m_driver.DeviceName(device.nVolume), ": ", device.sFolder,
                ": its view is served as ", device.sName);
        }
    }
    m_views = std::move(views);
}

Server::~Server() {
    for (auto& [nConnection, connection] : m_connections) {
        Wipe(connection.in);
        ::close(nConnection);
    }
    for (const auto& [nListener, listener] : m_listeners) {
        ::close(nListener);
        ::unlinkat(m_nDirectory, listener.sName.c_str(), 0);
    }
    for (const int nFd : {m_nSignals, m_nWake, m_nSpare, m_nDirectory}) {
        if (nFd >= 0) {
            ::close(nFd);
        }
    }
    if (m_nEpoll >= 0) {
        ::close(m_nEpoll);
    }
}

bool Server::Run() {
    epoll_event events[64];
    m_nextSweep = Clock::now() + kSweepEvery;
    for (;;) {
        // Connections with frames left over go on at once; a log that waits for its
        // reader is tried again soon; otherwise the sweep sets the pace.
        const int nTimeout = !m_backlog.empty() ? 0 : LogWaiting() ? 100 : 1000;
        const int nReady = ::epoll_wait(m_nEpoll, events, 64, nTimeout);
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (nReady < 0) {
            LogError(Failed("the event loop failed"));
            return false;
        }
        const LogBatch batch;
        for (int i = 0; i < nReady; ++i) {
            const int nFd = events[i].data.fd;
            if (nFd == m_nSignals) {
                signalfd_siginfo signal{};
                const ssize_t nRead = ::read(m_nSignals, &signal, sizeof signal);
                Log("stopping on signal ", nRead == sizeof signal ? signal.ssi_signo : 0u);
                Stop();
                continue;
            }
            if (nFd == m_nWake) {
                return true;
            }
            if (nFd == m_driver.CompletionFd()) {
                for (const std::uint64_t nJob : m_driver.TakeFinished()) {
                    Deliver(nJob);
                }
                continue;
            }
            // A connection with frames left over watches nothing, so what it reports is a
            // hang-up, which drops those frames.
            if (m_listeners.count(nFd) != 0) {
                Accept(nFd);
            } else if (m_connections.count(nFd) != 0 &&
                       (m_backlog.count(nFd) == 0 || (events[i].events & kHangUp) != 0)) {
                Pump(nFd, events[i].events);
            }
        }
        std::unordered_set<int> backlog;
        backlog.swap(m_backlog);
        for (const int nConnection : backlog) {
            if (m_connections.count(nConnection) != 0) {
                Pump(nConnection);
            }
        }
        if (!m_waiting.empty() && Clock::now() >= m_nextKeepAlive) {
            SendKeepAlives();
        }
        if (Clock::now() >= m_nextSweep) {
            Sweep();
            m_driver.Sweep();
            FollowViews();
            ReportUnloggedRefusals();
            m_nextSweep = Clock::now() + kSweepEvery;
        }
    }
}

void Server::Stop() {
    const std::uint64_t nOne = 1;
    // Fails only when the counter is full, and then a stop is already pending.
    [[maybe_unused]] const ssize_t nWritten = ::write(m_nWake, &nOne, sizeof nOne);
}

// One connection per readiness report: the listener is watched level-triggered, so
// another waiting peer reports again, and no accept is made only to learn that none waits.
void Server::Accept(int nListener) {
    const Listener& listener = m_listeners.at(nListener);
    const int nConnection = ::accept4(nListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nConnection < 0) {
        // The limit is hit before the queue is looked at: shed the waiting peer.
        if ((errno == EMFILE || errno == ENFILE) && m_nSpare >= 0) {
            Shed(nListener);
        } else if (errno == EMFILE || errno == ENFILE) {
            // Not even the spare descriptor is left: stop accepting until a connection
            // closes, rather than waking again and again for it.
            LogError("out of file descriptors, new connections wait");
            PauseListeners(true);
        }
        return;
    }
    const PeerCheck peer = CheckPeer(nConnection, m_access.peers);
    if (!peer.bAllowed) {
        BeginRequest();
        Log(m_driver.DeviceName(listener.nDevice), ": refused a connection from ", peer.sWho);
        EndRequest(peer.nUid, true);
        FlushLog();
        ::close(nConnection);
        return;
    }
    m_connections[nConnection] = Connection{.nDevice = listener.nDevice,
                                            .sView = listener.sView,
                                            .nPeer = peer.nUid,
                                            .nPeerPid = peer.nPid,
                                            .nWatched = static_cast<std::uint32_t>(EPOLLIN),
                                            .since = Clock::now()};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = nConnection;
    if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nConnection, &event) != 0) {
        Close(nConnection);
        return;
    }
    // Pumped once epoll reports it, with its request or its hang-up: a client that sent
    // and left before it was accepted has its request dropped.
}

// At the descriptor limit: the spare descriptor makes room to accept the waiting peer
// and close it at once, so that it learns at once instead of hanging. False when no
// peer was waiting.
bool Server::Shed(int nListener) {
    ::close(m_nSpare);
    const int nShed = ::accept4(nListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (nShed >= 0) {
        ucred peer{};
        socklen_t nBytes = sizeof peer;
        const bool bKnown = ::getsockopt(nShed, SOL_SOCKET, SO_PEERCRED, &peer, &nBytes) == 0;
        BeginRequest();
        LogAt(Priority::Error, m_driver.DeviceName(m_listeners.at(nListener).nDevice),
              ": out of file descriptors, a new connection was closed at once");
        EndRequest(bKnown ? peer.uid : static_cast<uid_t>(-1), true);
        FlushLog();
        ::close(nShed);
    }
    m_nSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return nShed >= 0;
}

// Reads what has arrived unless frames are left from the last turn, answers up to a few
// whole frames, sends the answers. Stops reading while an answer waits to be sent, so a
// client that does not read is not buffered for; frames left over wait for the next turn.
// A client that has gone has its frames dropped, never carried out.
void Server::Pump(int nConnection, std::uint32_t nEvents) {
    // Requests may carry keys: nothing of them stays on the stack once they are answered.
    // Keys travel to the control device; a frame that names a key command anywhere else is
    // wiped after too. The bytes received land in the heap and are wiped as they are taken
    // in (Receive), so a turn that answered no such frame left none on the stack and is not
    // wiped, and one that did is wiped as deep as a turn goes.
    Connection& connection = m_connections.at(nConnection);
    m_bKeyOnStack = connection.nDevice == kControlDevice;
    const StackWipe wipe(StackDepth::Turn, m_bKeyOnStack);
    // Taken from what epoll reported before this turn: every turn but a backlog's follows
    // a report. A backlog's hang-up is reported in the wait just before its turn, or, when a
    // later answer put it there, the send of that answer failed and closed it.
    if ((nEvents & kHangUp) != 0) {
        LeaveGone(nConnection);
        return;
    }
    const bool bLeftOver = ReadFrame(connection.in).kind != FrameRead::Kind::NeedMore;
    if (connection.out.empty() && !bLeftOver) {
        const Received received = Receive(nConnection, connection);
        if (received == Received::Gone) {
            return;
        }
        if (received == Received::Nothing) {
            // After an answer that came later nothing was watched: watch again, or the
            // client's next request would never be read.
            Watch(nConnection, connection, ReadingEvents(connection));
            return;
        }
    }
    for (int nAnswered = 0;;) {
        if (connection.out.empty()) {
            if (nAnswered == kRequestsPerTurn &&
                ReadFrame(connection.in).kind != FrameRead::Kind::NeedMore) {
                m_backlog.insert(nConnection);
                Watch(nConnection, connection, 0);
                return;
            }
            if (nAnswered == kRequestsPerTurn || !Answer(nConnection, connection)) {
                Watch(nConnection, connection, ReadingEvents(connection));
                return;
            }
            ++nAnswered;
        }
        if (!Flush(nConnection, connection)) {
            return;
        }
        // The client may have gone while its last answer was made: the next frame, if one
        // is whole, waits for the next turn, which looks again.
        if (nAnswered > 0 && ReadFrame(connection.in).kind != FrameRead::Kind::NeedMore &&
            HungUp(nConnection)) {
            LeaveGone(nConnection);
            return;
        }
    }
}

// The peer closed its end (not only its sending side): nobody can take an answer.
bool Server::HungUp(int nConnection) {
    pollfd watched{nConnection, 0, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

void Server::LeaveGone(int nConnection) {
    const Connection& connection = m_connections.at(nConnection);
    if (ReadFrame(connection.in).kind == FrameRead::Kind::Whole) {
        Log(m_driver.DeviceName(connection.nDevice), ": the peer (uid ", connection.nPeer,
            ") left before its requests were carried out; ", connection.in.size(),
            " bytes dropped, nothing done");
    } else if (!connection.in.empty()) {
        Log(m_driver.DeviceName(connection.nDevice), ": the peer left in the middle of a frame (",
            connection.in.size(), " bytes), dropped");
    }
    Close(nConnection);
}

Server::Received Server::Receive(int nConnection, Connection& connection) {
    std::uint8_t* const chunk = m_chunk.data();
    const ssize_t nGot = ::recv(nConnection, chunk, m_chunk.size(), 0);
    if (nGot < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return Received::Nothing;
        }
        Close(nConnection);
        return Received::Gone;
    }
    if (nGot == 0) {
        if (!connection.in.empty()) {
            Log(m_driver.DeviceName(connection.nDevice),
                ": the peer left in the middle of a frame (", connection.in.size(),
                " bytes), dropped");
        }
        Close(nConnection);
        return Received::Gone;
    }
    const auto nBytes = static_cast<std::size_t>(nGot);
    if (m_nBuffered + nBytes > kInputCeiling) {
        ::explicit_bzero(chunk, nBytes);
        LogError(m_driver.DeviceName(connection.nDevice),
                 ": the input of all connections is at its ceiling of ", kInputCeiling,
                 " bytes; a connection holding ", connection.in.size(), " bytes was cut");
        Close(nConnection);
        return Received::Gone;
    }
    if (connection.in.empty()) {
        connection.since = Clock::now();
    }
    AppendWiping(connection.in, chunk, nBytes);
    m_nBuffered += nBytes;
    ::explicit_bzero(chunk, nBytes);
    return Received::Bytes;
}

// Answers the first whole frame in the input, if there is one and nothing waits to go.
// False when there was none to answer, or its answer comes later.
bool Server::Answer(int nConnection, Connection& connection) {
    if (!connection.out.empty() || connection.bCloseAfterSend || connection.nWaiting != 0) {
        return false;
    }
    const FrameRead read = ReadFrame(connection.in);
    if (read.kind == FrameRead::Kind::NeedMore) {
        return false;
    }
    const std::size_t nBefore = connection.in.size();
    Reply reply;
    if (read.kind == FrameRead::Kind::Oversized) {
        // The frame cannot be skipped without reading a length nobody may send: answer,
        // then hang up.
        Log(m_driver.DeviceName(connection.nDevice), ": a frame of ", read.header.nInputBytes,
            " input bytes, over the limit; connection closed");
        reply.nStatus = kirvo::status::ERROR_INVALID_PARAMETER;
        connection.bCloseAfterSend = true;
        ConsumeWiping(connection.in, connection.in.size());
    } else {
        m_bKeyOnStack = m_bKeyOnStack || read.header.nCode == kirvo::IOCTL_ADD_KEY;
        BeginRequest();
        reply = m_driver.Handle(connection.nDevice, read.header.nCode, read.input,
                                read.header.nOutputCapacity,
                                {connection.nPeer, connection.nPeerPid}, connection.sView);
        EndRequest(connection.nPeer, reply.nStatus != kirvo::status::ERROR_SUCCESS);
        ConsumeWiping(connection.in, read.nFrameBytes);
        FollowViews();
    }
    m_nBuffered -= nBefore - connection.in.size();
    connection.since = Clock::now();
    if (reply.nPending != 0) {
        // Worked on off the loop: keep-alives go out until the answer does.
        connection.nWaiting = reply.nPending;
        m_waiting[reply.nPending] = nConnection;
        if (m_waiting.size() == 1) {
            m_nextKeepAlive = Clock::now() + kKeepAliveEvery;
        }
        return false;
    }
    Queue(connection, reply);
    return true;
}

// After what is still to go: a keep-alive may be half sent.
void Server::Queue(Connection& connection, const Reply& reply) {
    std::uint8_t replyHeader[frame::kReplyHeaderBytes];
    frame::EncodeReplyHeader({reply.nStatus, static_cast<std::uint32_t>(reply.output.size())},
                             replyHeader);
    connection.out.insert(connection.out.end(), replyHeader, replyHeader + sizeof replyHeader);
    connection.out.insert(connection.out.end(), reply.output.begin(), reply.output.end());
}

// A request answered later: its connection, if still there, gets the reply and goes on.
void Server::Deliver(std::uint64_t nJob) {
    const StackWipe wipe(StackDepth::Deep);
    const auto found = m_waiting.find(nJob);
    const bool bWaited = found != m_waiting.end();
    const uid_t nPeer = bWaited ? m_connections.at(found->second).nPeer : static_cast<uid_t>(-1);
    BeginRequest();
    const Reply reply = m_driver.Finish(nJob);
    EndRequest(nPeer, reply.nStatus != kirvo::status::ERROR_SUCCESS);
    FollowViews();
    if (!bWaited) {
        return; // the client left meanwhile
    }
    const int nConnection = found->second;
    m_waiting.erase(found);
    Connection& connection = m_connections.at(nConnection);
    connection.nWaiting = 0;
    connection.since = Clock::now();
    Queue(connection, reply);
    if (Flush(nConnection, connection)) {
        // Frames sent meanwhile are answered now.
        m_backlog.insert(nConnection);
    }
}

// Nothing is read while an answer is worked on: a client that has shut its sending side
// still gets it, and one that hangs up is seen all the same (EPOLLHUP always is).
std::uint32_t Server::ReadingEvents(const Connection& connection) {
    return connection.nWaiting != 0 ? 0u : static_cast<std::uint32_t>(EPOLLIN);
}

// Every waiting client hears that its device is alive, well within its silence limit.
void Server::SendKeepAlives() {
    std::uint8_t keepAlive[frame::kReplyHeaderBytes];
    frame::EncodeReplyHeader({frame::kKeepAliveStatus, 0}, keepAlive);
    std::vector<int> waiting;
    for (const auto& [nJob, nConnection] : m_waiting) {
        waiting.push_back(nConnection);
    }
    for (const int nConnection : waiting) {
        Connection& connection = m_connections.at(nConnection);
        if (connection.out.empty()) {
            connection.out.assign(keepAlive, keepAlive + sizeof keepAlive);
            connection.nSent = 0;
            Flush(nConnection, connection);
        }
    }
    m_nextKeepAlive = Clock::now() + kKeepAliveEvery;
}

// True when everything went out and the connection stays; false when it must wait for
// the peer to read, or is gone.
bool Server::Flush(int nConnection, Connection& connection) {
    FlushLog();
    while (connection.nSent < connection.out.size()) {
        const ssize_t nSent = ::send(nConnection, connection.out.data() + connection.nSent,
                                     connection.out.size() - connection.nSent, MSG_NOSIGNAL);
        if (nSent < 0 && errno == EINTR) {
            continue;
        }
        if (nSent < 0 && errno == EAGAIN) {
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
    connection.since = Clock::now();
    if (connection.nWaiting != 0) {
        // A keep-alive went out; the reply is still being worked on.
        Watch(nConnection, connection, ReadingEvents(connection));
        return false;
    }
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

void Server::Close(int nConnection) {
    FlushLog();
    const auto found = m_connections.find(nConnection);
    if (found->second.nWaiting != 0) {
        m_waiting.erase(found->second.nWaiting);
        m_driver.Abandon(found->second.nWaiting);
    }
    m_nBuffered -= found->second.in.size();
    Wipe(found->second.in);
    m_connections.erase(found);
    m_backlog.erase(nConnection);
    // The descriptor is never duplicated nor inherited (close-on-exec, no fork), so closing
    // it takes it out of the epoll set too.
    ::close(nConnection);
    PauseListeners(false);
}

// Cuts the connections that stayed inside a frame, left a reply untaken, or idled past
// their limits.
void Server::Sweep() {
    const auto now = Clock::now();
    std::vector<std::pair<int, const char*>> expired;
    for (const auto& [nConnection, connection] : m_connections) {
        const bool bBusy = !connection.in.empty() || !connection.out.empty();
        // A connection whose answer is being worked on hears keep-alives: not idle.
        if (now - connection.since < (bBusy ? kFrameLimit : kIdleLimit) ||
            m_backlog.count(nConnection) != 0 || connection.nWaiting != 0 ||
            IsReady(nConnection, connection.nWatched)) {
            continue;
        }
        expired.emplace_back(nConnection, !connection.out.empty() ? "left its reply untaken for"
                                          : bBusy                 ? "stayed inside a frame for"
                                                                  : "was idle for");
    }
    for (const auto& [nConnection, pszWhat] : expired) {
        const Connection& connection = m_connections.at(nConnection);
        const bool bBusy = !connection.in.empty() || !connection.out.empty();
        Log(m_driver.DeviceName(connection.nDevice), ": a connection (uid ", connection.nPeer, ") ",
            pszWhat, " over ",
            std::chrono::duration_cast<std::chrono::seconds>(bBusy ? kFrameLimit : kIdleLimit)
                .count(),
            " s; cut");
        Close(nConnection);
    }
}

void Server::PauseListeners(bool bPause) {
    if (m_bListenersPaused == bPause) {
        return;
    }
    m_bListenersPaused = bPause;
    for (const auto& [nListener, listener] : m_listeners) {
        epoll_event event{};
        event.events = bPause ? 0u : static_cast<std::uint32_t>(EPOLLIN);
        event.data.fd = nListener;
        ::epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, nListener, &event);
    }
}

} // namespace torbixd
