// torbixd against a bare echo server: both serve Unix stream sockets from one thread with
// epoll, both get the same request frames and send replies of the same size. 1, 10, 100
// or 1,000 clients send their share of a round back to back, each call on a connection of
// its own (as the library makes them) or on connections each client keeps; the server and
// the threads it starts on CPUs of their own, the clients on the others. And a
// flood: one client pipelines cover changes on a volume of 10, 1,000 or 10,000 covers
// while another asks access tests, each waiting for its answer.
#include "bench.h"
#include "protocol/frame.h"
#include "driver/dispatch.h"
#include "loop/server.h"
#include "records/records_backend.h"
#include "state/state_directory.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <latch>
#include <map>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kirvo::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestsPerRound = 16384;
const std::string kVolume = "Volume{6b1f0c2e-3d4a-4e5b-9c6d-7e8f9a0b1c2d}";

enum Device : std::size_t { kControl, kVolumeDevice, kDevices };

struct Request {
    Device device;
    Bytes frame;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes Record(std::uint8_t nTag, std::uint32_t nNumber, std::uint8_t nKind) {
    Bytes record = {0x24, 0x00, nTag, static_cast<std::uint8_t>(nNumber), 0, 0, 0};
    record.resize(3 + 32, 0);
    record.insert(record.end(), {nKind, 0, 0, 0});
    return record;
}

// As the exports send them: three access tests of <root>/Data (the 123-byte folder
// request and the 10 name bytes) for each 32-byte key added.
std::vector<Request> Mix() {
    const Bytes name = {'/', 0, 'D', 0, 'a', 0, 't', 0, 'a', 0};
    const Bytes folder = Concat({Record(0x16, 0, 0xFF),
                                 Record(0x17, 0, 0xFF),
                                 Record(0x18, 0, 0xFF),
                                 {0x00, 0x00, 0x19},
                                 {static_cast<std::uint8_t>(name.size()), 0x00, 0x15},
                                 name});
    const Bytes key = Concat({Record(0x10, 1, 0xFE), {32, 0x00, 0x11}, Bytes(32, 'k')});
    const Request access{kVolumeDevice, RequestFrame(0x8300C02C, folder, 4096)};
    return {access, access, access, {kControl, RequestFrame(0x8300C010, key, 200)}};
}

Bytes FolderRequest(const std::string& folder, std::uint32_t nKey) {
    Bytes name;
    for (const char c : folder) {
        name.insert(name.end(), {static_cast<std::uint8_t>(c), 0});
    }
    return Concat({Record(0x16, 0, 0xFF),
                   Record(0x17, nKey, nKey == 0 ? 0xFF : 0xFE),
                   Record(0x18, 0, 0xFF),
                   {0x00, 0x00, 0x19},
                   {static_cast<std::uint8_t>(name.size()), 0x00, 0x15},
                   name});
}

// A change of the cover of /f/N, one of the covers the flood's volume starts with.
Request CoverChange(std::size_t n) {
    return {kVolumeDevice,
            RequestFrame(0x8300C004, FolderRequest("/f/" + std::to_string(n), 1), 4096)};
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int Connect(const std::string& path) {
    const sockaddr_un address = AddressOf(path);
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0 ||
        ::connect(nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to " + path);
    }
    return nSocket;
}

// One call on an open connection: the whole reply frame, or empty when it failed.
Bytes Call(int nSocket, const Bytes& request) {
    iovec part{const_cast<std::uint8_t*>(request.data()), request.size()};
    std::uint8_t header[frame::kReplyHeaderBytes];
    if (frame::SendAll(nSocket, &part, 1) != frame::IoResult::Done ||
        frame::ReceiveExact(nSocket, header, sizeof header) != frame::IoResult::Done) {
        return {};
    }
    Bytes reply(header, header + sizeof header);
    reply.resize(sizeof header + frame::DecodeReplyHeader(header).nOutputBytes);
    if (frame::ReceiveExact(nSocket, reply.data() + sizeof header, reply.size() - sizeof header) !=
        frame::IoResult::Done) {
        return {};
    }
    return reply;
}

// The paths a client connects to, one per device.
using Endpoints = std::array<std::string, kDevices>;

// The server on CPUs of its own and the clients on the others, of those the process may
// use, so that neither side takes the other's time: with four or more the server has two,
// so that the threads torbixd starts (the fold of its state file, its workers) do not
// take the loop's; with one CPU, both share it.
enum class Side { Server, Clients };

// The CPUs the process was given, as its first thread had them.
const cpu_set_t& AllowedCpus() {
    static const cpu_set_t allowed = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
            CPU_ZERO(&cpus);
        }
        return cpus;
    }();
    return allowed;
}

void PinTo(Side side) {
    const cpu_set_t& allowed = AllowedCpus();
    if (CPU_COUNT(&allowed) < 2) {
        return;
    }
    const int nServerCpus = CPU_COUNT(&allowed) >= 4 ? 2 : 1;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int nSeen = 0;
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (!CPU_ISSET(nCpu, &allowed)) {
            continue;
        }
        if ((nSeen < nServerCpus) == (side == Side::Server)) {
            CPU_SET(nCpu, &chosen);
        }
        ++nSeen;
    }
    ::sched_setaffinity(0, sizeof chosen, &chosen);
}

// torbixd's server and driver in this process, on a thread of their own.
class Torbixd {
public:
    // Its volume starts with covers of /f/0 ... /f/N-1, in a state directory of its own.
    explicit Torbixd(std::size_t nCovers = 0)
        : m_state(Open(FreshStateDirectory())), m_driver(Volumes(m_state, nCovers)) {
        auto started = torbixd::Server::Start(
            DeviceDirectory() + "/torbixd", {{::geteuid(), std::nullopt}, std::nullopt}, m_driver);
        if (!started) {
            throw std::runtime_error(started.error());
        }
        m_pServer = std::move(*started);
        m_thread = std::thread([this] {
            PinTo(Side::Server);
            m_pServer->Run();
        });
    }
    ~Torbixd() {
        m_pServer->Stop();
        m_thread.join();
    }
    Torbixd(const Torbixd&) = delete;
    Torbixd& operator=(const Torbixd&) = delete;

    static Endpoints Paths() {
        return {DeviceDirectory() + "/torbixd/TORBIX", DeviceDirectory() + "/torbixd/" + kVolume};
    }

private:
    static torbixd::StateDirectory Open(const std::string& path) {
        // Keys live in libsodium's guarded memory, as in torbixd's main.
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium cannot start");
        }
        auto opened = torbixd::StateDirectory::Open(path);
        if (!opened) {
            throw std::runtime_error(opened.error());
        }
        return std::move(*opened);
    }
    static std::string FreshStateDirectory() {
        static int s_nMade = 0;
        return DeviceDirectory() + "/torbixd-state-" + std::to_string(++s_nMade);
    }
    static std::vector<torbixd::Volume> Volumes(torbixd::StateDirectory& state,
                                                std::size_t nCovers) {
        torbixd::CoverMap covers;
        for (std::size_t n = 0; n < nCovers; ++n) {
            covers.emplace("/f/" + std::to_string(n), torbixd::Cover{1, {}});
        }
        std::vector<torbixd::Volume> volumes;
        volumes.push_back(
            torbixd::Volume{kVolume, "/bench",
                            // No folder behind "/bench": root's requests are not looked up on the
                            // volume (anyone else's covers are refused).
                            std::make_unique<torbixd::RecordsBackend>(
                                state, kVolume, std::move(covers), torbixd::UniqueFd())});
        return volumes;
    }

    torbixd::StateDirectory m_state;
    torbixd::Driver m_driver;
    std::unique_ptr<torbixd::Server> m_pServer;
    std::thread m_thread;
};

// torbixd's reply frame to each code of the mix, for the echo server to send.
const std::map<std::uint32_t, Bytes>& Answers() {
    static const std::map<std::uint32_t, Bytes> answers = [] {
        const Torbixd torbixd;
        const Endpoints paths = Torbixd::Paths();
        std::map<std::uint32_t, Bytes> found;
        std::vector<Request> requests = Mix();
        requests.push_back(CoverChange(0)); // after the key was added
        for (const Request& request : requests) {
            const int nSocket = Connect(paths[request.device]);
            std::uint8_t header[frame::kRequestHeaderBytes];
            std::memcpy(header, request.frame.data(), sizeof header);
            found[frame::DecodeRequestHeader(header).nCode] = Call(nSocket, request.frame);
            ::close(nSocket);
        }
        return found;
    }();
    return answers;
}

// The bare server: makes the calls any correct server must (the peer's credentials at
// accept, reads into a bounded buffer, a frame over the limit cut) and answers each whole
// request frame with torbixd's reply to its code, looking at nothing else.
class EchoServer {
public:
    explicit EchoServer(std::size_t /*nCovers*/ = 0) : m_answers(Answers()) {
        m_nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_nWake = ::eventfd(0, EFD_CLOEXEC);
        Watch(m_nWake);
        for (const std::string& path : Paths()) {
            const sockaddr_un address = AddressOf(path);
            ::unlink(path.c_str());
            const int nListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::bind(nListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                    0 ||
                ::listen(nListener, SOMAXCONN) != 0) {
                throw std::runtime_error("cannot serve " + path);
            }
            m_listeners.push_back(nListener);
            Watch(nListener);
        }
        m_thread = std::thread([this] {
            PinTo(Side::Server);
            Run();
        });
    }
    ~EchoServer() {
        const std::uint64_t nOne = 1;
        [[maybe_unused]] const auto nWritten = ::write(m_nWake, &nOne, sizeof nOne);
        m_thread.join();
        for (auto& [nConnection, in] : m_in) {
            ::close(nConnection);
        }
        for (const int nListener : m_listeners) {
            ::close(nListener);
        }
        ::close(m_nWake);
        ::close(m_nEpoll);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    static Endpoints Paths() {
        return {DeviceDirectory() + "/echo-control", DeviceDirectory() + "/echo-volume"};
    }

private:
    void Watch(int nFd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = nFd;
        ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nFd, &event);
    }

    void Run() {
        epoll_event events[64];
        for (;;) {
            const int nReady = ::epoll_wait(m_nEpoll, events, 64, -1);
            for (int i = 0; i < nReady; ++i) {
                const int nFd = events[i].data.fd;
                if (nFd == m_nWake) {
                    return;
                }
                if (std::find(m_listeners.begin(), m_listeners.end(), nFd) != m_listeners.end()) {
                    const int nConnection = ::accept4(nFd, nullptr, nullptr, SOCK_CLOEXEC);
                    ucred peer{};
                    socklen_t nBytes = sizeof peer;
                    if (nConnection >= 0 &&
                        (::getsockopt(nConnection, SOL_SOCKET, SO_PEERCRED, &peer, &nBytes) != 0 ||
                         peer.uid != m_nOwner)) {
                        ::close(nConnection);
                    } else if (nConnection >= 0) {
                        m_in[nConnection];
                        Watch(nConnection);
                        Pump(nConnection);
                    }
                } else {
                    Pump(nFd);
                }
            }
        }
    }

    void Pump(int nConnection) {
        Bytes& in = m_in[nConnection];
        std::uint8_t chunk[65536];
        const ssize_t nGot = ::recv(nConnection, chunk, sizeof chunk, MSG_DONTWAIT);
        if (nGot < 0 && errno == EAGAIN) {
            return;
        }
        if (nGot <= 0) {
            ::close(nConnection);
            m_in.erase(nConnection);
            return;
        }
        in.insert(in.end(), chunk, chunk + nGot);
        std::size_t nOffset = 0;
        while (in.size() - nOffset >= frame::kRequestHeaderBytes) {
            std::uint8_t header[frame::kRequestHeaderBytes];
            std::memcpy(header, in.data() + nOffset, sizeof header);
            const frame::RequestHeader request = frame::DecodeRequestHeader(header);
            if (request.nInputBytes > frame::kMaxInputBytes) {
                ::close(nConnection);
                m_in.erase(nConnection);
                return;
            }
            if (in.size() - nOffset < frame::kRequestHeaderBytes + request.nInputBytes) {
                break;
            }
            nOffset += frame::kRequestHeaderBytes + request.nInputBytes;
            const Bytes& answer = m_answers.at(request.nCode);
            iovec part{const_cast<std::uint8_t*>(answer.data()), answer.size()};
            frame::SendAll(nConnection, &part, 1);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(nOffset));
    }

    const std::map<std::uint32_t, Bytes>& m_answers;
    const uid_t m_nOwner = ::geteuid(); // the one peer served, as torbixd's policy here
    int m_nEpoll = -1;
    int m_nWake = -1;
    std::vector<int> m_listeners;
    std::map<int, Bytes> m_in;
    std::thread m_thread;
};

// Torbixd logs a line for every request: to /dev/null while it runs here, as the trace of
// the library's benchmarks is; the results are printed after each benchmark returns.
class QuietStandardError {
public:
    QuietStandardError() : m_nSaved(::dup(STDERR_FILENO)) {
        const int nNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(nNull, STDERR_FILENO);
        ::close(nNull);
    }
    ~QuietStandardError() {
        ::dup2(m_nSaved, STDERR_FILENO);
        ::close(m_nSaved);
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int m_nSaved;
};

// One client: a connection to each device, and the time of each of its calls.
struct Client {
    std::array<int, kDevices> sockets{};
    std::vector<Clock::duration> latencies;
    bool bFailed = false;

    void Send(const std::vector<Request>& mix, const std::vector<std::size_t>& sizes,
              std::size_t nCalls, const Endpoints* pPerCall) {
        for (std::size_t n = 0; n < nCalls && !bFailed; ++n) {
            const Request& request = mix[n % mix.size()];
            const auto start = Clock::now();
            Bytes reply;
            if (pPerCall != nullptr) {
                const int nSocket = Connect((*pPerCall)[request.device]);
                reply = Call(nSocket, request.frame);
                ::close(nSocket);
            } else {
                reply = Call(sockets[request.device], request.frame);
            }
            latencies.push_back(Clock::now() - start);
            bFailed = reply.size() != sizes[n % mix.size()] || reply[0] != 0;
        }
    }
};

template <class Server> void Serve(benchmark::State& state, int nClientCount, bool bPerCall) {
    const QuietStandardError quiet;
    PinTo(Side::Clients);
    const auto nClients = static_cast<std::size_t>(nClientCount);
    const std::vector<Request> mix = Mix();
    std::vector<std::size_t> sizes;
    for (const Request& request : mix) {
        std::uint8_t header[frame::kRequestHeaderBytes];
        std::memcpy(header, request.frame.data(), sizeof header);
        sizes.push_back(Answers().at(frame::DecodeRequestHeader(header).nCode).size());
    }
    const Server server;
    std::vector<Client> clients(nClients);
    const Endpoints paths = Server::Paths();
    for (Client& client : clients) {
        for (std::size_t nDevice = 0; nDevice < kDevices && !bPerCall; ++nDevice) {
            client.sockets[nDevice] = Connect(paths[nDevice]);
        }
    }
    Clock::duration busy{};
    std::size_t nCalls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::latch go(1);
        std::vector<std::thread> threads;
        for (Client& client : clients) {
            threads.emplace_back([&] {
                PinTo(Side::Clients);
                go.wait();
                client.Send(mix, sizes, kRequestsPerRound / nClients, bPerCall ? &paths : nullptr);
            });
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        go.count_down();
        for (std::thread& thread : threads) {
            thread.join();
        }
        busy += Clock::now() - start;
        nCalls += kRequestsPerRound / nClients * nClients;
    }
    std::vector<Clock::duration> latencies;
    for (Client& client : clients) {
        if (client.bFailed) {
            state.SkipWithError("a call failed");
        }
        latencies.insert(latencies.end(), client.latencies.begin(), client.latencies.end());
        for (const int nSocket : client.sockets) {
            if (!bPerCall) {
                ::close(nSocket);
            }
        }
    }
    const auto p99 = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
    std::nth_element(latencies.begin(), p99, latencies.end());
    state.counters["req_per_s"] =
        static_cast<double>(nCalls) / std::chrono::duration<double>(busy).count();
    state.counters["p99_us"] = std::chrono::duration<double, std::micro>(*p99).count();
}

// A round of the flood: 256 cover changes sent at once, their answers read after.
constexpr std::size_t kFloodPerRound = 256;

template <class Server> void Flood(benchmark::State& state, std::size_t nCovers) {
    const QuietStandardError quiet;
    // This thread asks the access tests: a client, off the server's CPUs.
    PinTo(Side::Clients);
    // Found first: finding them runs a torbixd of its own on the same sockets.
    const std::size_t nAnswer = Answers().at(0x8300C004).size();
    const Server server(nCovers);
    const Endpoints paths = Server::Paths();
    const int nControl = Connect(paths[kControl]);
    const int nFlood = Connect(paths[kVolumeDevice]);
    const int nProbe = Connect(paths[kVolumeDevice]);
    const std::vector<Request> mix = Mix();
    bool bFailed = Call(nControl, mix.back().frame).size() < 8;
    Bytes burst;
    for (std::size_t n = 0; n < kFloodPerRound; ++n) {
        const Bytes frame = CoverChange(n % std::max<std::size_t>(nCovers, 1)).frame;
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes& access = mix.front().frame;
    std::vector<Clock::duration> latencies;
    Clock::duration busy{};
    std::size_t nCovered = 0;
    for (auto _ : state) {
        std::atomic<bool> bDone{false};
        const auto start = Clock::now();
        std::thread flood([&] {
            PinTo(Side::Clients);
            iovec part{burst.data(), burst.size()};
            Bytes replies(nAnswer * kFloodPerRound);
            if (frame::SendAll(nFlood, &part, 1) != frame::IoResult::Done ||
                frame::ReceiveExact(nFlood, replies.data(), replies.size()) !=
                    frame::IoResult::Done) {
                bFailed = true;
            }
            bDone = true;
        });
        while (!bDone) {
            const auto asked = Clock::now();
            bFailed = bFailed || Call(nProbe, access).size() != 12;
            latencies.push_back(Clock::now() - asked);
        }
        flood.join();
        busy += Clock::now() - start;
        nCovered += kFloodPerRound;
    }
    for (const int nSocket : {nControl, nFlood, nProbe}) {
        ::close(nSocket);
    }
    if (bFailed || latencies.empty()) {
        state.SkipWithError("a call failed");
        return;
    }
    auto At = [&](std::size_t nPercent) {
        const auto place =
            latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * nPercent / 100);
        std::nth_element(latencies.begin(), place, latencies.end());
        return std::chrono::duration<double, std::micro>(*place).count();
    };
    state.counters["covers_per_s"] =
        static_cast<double>(nCovered) / std::chrono::duration<double>(busy).count();
    state.counters["access_p50_us"] = At(50);
    state.counters["access_p99_us"] = At(99);
}

[[maybe_unused]] const bool g_bRegistered = [] {
    AllowedCpus();
    DeviceDirectory();
    for (const bool bPerCall : {true, false}) {
        const std::string mode = bPerCall ? "per_call" : "kept";
        const std::string table = std::string("torbixd against a bare epoll server, ") +
                                  (bPerCall ? "a connection per call" : "kept connections");
        for (const int nClients : {1, 10, 100, 1000}) {
            const std::string suffix = "/" + mode + "/" + std::to_string(nClients);
            benchmark::RegisterBenchmark(("standin/torbixd" + suffix).c_str(), Serve<Torbixd>,
                                         nClients, bPerCall)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("standin/echo" + suffix).c_str(), Serve<EchoServer>,
                                         nClients, bPerCall)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            Compare({table + ": throughput", "standin/torbixd" + suffix, "standin/echo" + suffix,
                     0.95, Measure::Rate, "standin_rate_" + mode, static_cast<double>(nClients)});
        }
        for (const int nClients : {1, 10, 100, 1000}) {
            const std::string suffix = "/" + mode + "/" + std::to_string(nClients);
            Compare({table + ": 99th-percentile latency", "standin/torbixd" + suffix,
                     "standin/echo" + suffix, 1.2, Measure::P99, "standin_p99_" + mode,
                     static_cast<double>(nClients)});
        }
    }
    for (const std::size_t nCovers : {10, 1000, 10000}) {
        const std::string suffix = "/" + std::to_string(nCovers);
        benchmark::RegisterBenchmark(("flood/torbixd" + suffix).c_str(), Flood<Torbixd>, nCovers)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("flood/echo" + suffix).c_str(), Flood<EchoServer>, nCovers)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        // The same 256 changes a round: 0.95 of the throughput is 1/0.95 of the time.
        Compare({"flood: time per round of 256 cover changes, torbixd against the bare server",
                 "flood/torbixd" + suffix, "flood/echo" + suffix, 1 / 0.95, Measure::Time, "flood",
                 static_cast<double>(nCovers)});
    }
    // The cost of a change must not grow with the covers: a round of 256 changes at
    // 10,000 covers takes no longer than twice the round at 10.
    Compare({"flood: time per round of 256 cover changes, at 10,000 covers against 10",
             "flood/torbixd/10000", "flood/torbixd/10", 2.0});
    return true;
}();

} // namespace
} // namespace kirvo::bench
