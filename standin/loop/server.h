// The devices as Unix stream sockets, served from one thread with epoll: each
// connection reads into its own buffer and is answered frame by frame, a few frames a
// turn, so a slow, stuck or busy client holds only its own connection. What the
// connections buffer together has a ceiling, and a connection that stays inside a frame
// or idle too long is cut.
#pragma once

#include "base/result.h"
#include "driver/dispatch.h"
#include "loop/peer_policy.h"
#include "loop/view_devices.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace torbixd {

struct SocketAccess {
    PeerPolicy peers;
    std::optional<gid_t> group; // sockets owned by this group and mode 0660, else 0600
};

class Server {
public:
    // Binds TORBIX and one socket per volume of the driver in the device directory, and one
    // per view mounted over a covered folder while it is mounted.
    static MessageResult<std::unique_ptr<Server>> Start(const std::string& sDeviceDirectory,
                                                        const SocketAccess& access, Driver& driver);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGTERM or SIGINT (those two must be blocked in the calling thread)
    // or Stop(). False when the loop itself failed.
    bool Run();
    // Makes Run return between requests; safe from any thread.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Listener {
        std::string sName; // in the device directory
        std::size_t nDevice;
        std::string sView{}; // a view's device: the folder below the volume root it serves
    };
    struct Connection {
        std::size_t nDevice;
        std::string sView; // as its listener's
        uid_t nPeer;
        pid_t nPeerPid;
        std::vector<std::uint8_t> in{};  // bytes received and not yet answered
        std::vector<std::uint8_t> out{}; // reply bytes not yet sent
        std::size_t nSent = 0;
        bool bCloseAfterSend = false;
        std::uint32_t nWatched = 0; // the epoll events asked for, to skip asking again
        Clock::time_point since;    // of the frame begun, the reply waiting, or the idling
        std::uint64_t nWaiting = 0; // the job whose end answers the last request, else 0
    };

    Server(Driver& driver, const SocketAccess& access);
    MessageResult<void> Listen(const std::string& sName, std::size_t nDevice,
                               const std::string& sView = {});
    void Unlisten(int nListener);
    // Serves the device of each view mounted now, and no longer those of views gone.
    void FollowViews();
    void Accept(int nListener);
    bool Shed(int nListener);
    // nEvents: what epoll reported for it, when it did.
    void Pump(int nConnection, std::uint32_t nEvents = 0);
    static bool HungUp(int nConnection);
    void LeaveGone(int nConnection);
    enum class Received { Bytes, Nothing, Gone };
    Received Receive(int nConnection, Connection& connection);
    bool Answer(int nConnection, Connection& connection);
    void Queue(Connection& connection, const Reply& reply);
    void Deliver(std::uint64_t nJob);
    void SendKeepAlives();
    static std::uint32_t ReadingEvents(const Connection& connection);
    bool Flush(int nConnection, Connection& connection);
    void Watch(int nConnection, Connection& connection, std::uint32_t nEvents);
    void Sweep();
    void Close(int nConnection);
    void PauseListeners(bool bPause);

    Driver& m_driver;
    SocketAccess m_access;
    std::string m_sDirectory;
    int m_nDirectory = -1;
    int m_nEpoll = -1;
    int m_nSignals = -1;
    int m_nWake = -1;  // an eventfd that Stop writes
    int m_nSpare = -1; // held so that a connection can be accepted and shed at the limit
    bool m_bListenersPaused = false;
    // Whether the turn being pumped handled a request that may have left key bytes on the
    // stack.
    bool m_bKeyOnStack = false;
    std::size_t m_nBuffered = 0; // input bytes held by all connections together
    // Where each read lands before it joins its connection's input; wiped after each. Off
    // the stack, so that a turn leaves only its calls' frames there to wipe.
    std::vector<std::uint8_t> m_chunk;
    Clock::time_point m_nextSweep;
    Clock::time_point m_nextKeepAlive;
    std::unordered_map<int, Listener> m_listeners;
    std::unordered_map<int, Connection> m_connections;
    // Connections with whole frames left over from their turn: served again next turn.
    std::unordered_set<int> m_backlog;
    // The views whose devices are served, as the back ends listed them last.
    std::vector<ViewMount> m_views;
    // Requests answered later: the job to the connection it answers.
    std::unordered_map<std::uint64_t, int> m_waiting;
};

} // namespace torbixd
