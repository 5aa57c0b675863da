// The devices as Unix stream sockets, served from one thread with epoll: each
// connection reads into its own buffer and is answered frame by frame, so a slow or
// stuck client holds only its own connection.
#pragma once

#include "driver.h"
#include "peer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <variant>
#include <vector>

namespace torbixd {

struct SocketAccess {
    PeerPolicy peers;
    std::optional<gid_t> group; // sockets owned by this group and mode 0660, else 0600
};

class Server {
public:
    // Binds TORBIX and one socket per volume of the driver in the device directory.
    static std::variant<std::unique_ptr<Server>, std::string>
    Start(const std::string& sDeviceDirectory, const SocketAccess& access, Driver& driver);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGTERM or SIGINT (those two must be blocked in the calling thread)
    // or Stop(). False when the loop itself failed.
    bool Run();
    // Makes Run return between requests; safe from any thread.
    void Stop();

private:
    struct Listener {
        std::string sPath;
        std::size_t nDevice;
    };
    struct Connection {
        std::size_t nDevice;
        std::vector<std::uint8_t> in;  // bytes received and not yet answered
        std::vector<std::uint8_t> out; // reply bytes not yet sent
        std::size_t nSent = 0;
        bool bCloseAfterSend = false;
        std::uint32_t nWatched = 0; // the epoll events asked for, to skip asking again
        std::uint64_t nWaiting = 0; // the job whose end answers the last request, else 0
    };

    Server(Driver& driver, const SocketAccess& access);
    std::optional<std::string> Listen(const std::string& sPath, std::size_t nDevice);
    void Accept(int nListener);
    void Pump(int nConnection);
    void Serve(int nConnection, Connection& connection);
    bool Receive(int nConnection, Connection& connection);
    void Answer(int nConnection, Connection& connection);
    void Deliver(std::uint64_t nJob, const Reply& reply);
    void SetReply(Connection& connection, const Reply& reply);
    bool Flush(int nConnection, Connection& connection);
    void Watch(int nConnection, Connection& connection, std::uint32_t nEvents);
    void Close(int nConnection);
    void PauseListeners(bool bPause);

    Driver& m_driver;
    SocketAccess m_access;
    int m_nEpoll = -1;
    int m_nSignals = -1;
    int m_nWake = -1; // an eventfd that Stop writes
    bool m_bListenersPaused = false;
    std::unordered_map<int, Listener> m_listeners;
    std::unordered_map<int, Connection> m_connections;
    std::unordered_map<std::uint64_t, int> m_waiting; // job to the connection it answers
};

} // namespace torbixd
