/*
 * Answers device requests from a thread of the benchmark's own process with one fixed reply, and
 * makes the barest client call over the same kind of Unix socket for comparison. An InstantDevice
 * listens in the directory that DeviceDirectory makes and names in KIRVO_DEVICE_DIR, and its
 * thread leaves the last request under a lock for the benchmark to read. RequestFrame turns such a
 * code, input and capacity back into a frame, which FloorCall sends to the socket's path. A device
 * has to be constructed before a client connects to it, and clients should have closed their
 * connections before it is destroyed.
 */
#include "bench.h"
#include "protocol/frame.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kirvo::bench {
namespace {

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs its closing zero too: with Linux's 108 bytes of sun_path, 107 characters
    // still fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

constexpr time_t kFloorReceiveLimitSeconds = 10;

} // namespace

const std::string& DeviceDirectory() {
    // Made once, even if several threads ask first at the same time; mkdtemp writes the final name
    // over the X's, so the array has to be writable.
    static const std::string directory = [] {
        char szTemplate[] = "/tmp/kirvo-bench-XXXXXX";
        if (::mkdtemp(szTemplate) == nullptr) {
            throw std::runtime_error("cannot make a device directory");
        }
        ::setenv("KIRVO_DEVICE_DIR", szTemplate, 1);
        return std::string(szTemplate);
    }();
    return directory;
}

struct InstantDevice::State {
    std::string path;
    Bytes reply;
    int nListener = -1;
    int wake[2] = {-1, -1};
    std::thread server;
    mutable std::mutex lock;
    // last and lastInput are shared with the callers' threads and guarded by lock; the other
    // members are set before the server thread starts.
    frame::RequestHeader last{};
    Bytes lastInput;

    // One connection at a time, as the library and the bare client make them.
    void Serve(int nClient) {
        std::uint8_t header[frame::kRequestHeaderBytes];
        Bytes input;
        // A kept connection may carry many requests; the loop ends when no further whole header
        // arrives.
        while (frame::ReceiveExact(nClient, header, sizeof header) == frame::IoResult::Done) {
            const frame::RequestHeader request = frame::DecodeRequestHeader(header);
            input.resize(request.nInputBytes);
            if (frame::ReceiveExact(nClient, input.data(), input.size()) != frame::IoResult::Done) {
                return;
            }
            {
                // Stored before the reply goes out, so a client that has its reply finds its own
                // request in LastInput.
                std::lock_guard guard(lock);
                last = request;
                lastInput = input;
            }
            std::uint8_t replyHeader[frame::kReplyHeaderBytes];
            frame::EncodeReplyHeader({0, static_cast<std::uint32_t>(reply.size())}, replyHeader);
            iovec parts[2] = {{replyHeader, sizeof replyHeader}, {reply.data(), reply.size()}};
            if (frame::SendAll(nClient, parts, 2) != frame::IoResult::Done) {
                return;
            }
        }
    }

    void Run() {
        for (;;) {
            pollfd polled[2] = {{wake[0], POLLIN, 0}, {nListener, POLLIN, 0}};
            // The pipe is looked at first, so a stop wins over a waiting connection; a failed poll
            // ends the thread as well.
            if (::poll(polled, 2, -1) < 0 || polled[0].revents != 0) {
                return;
            }
            const int nClient = ::accept4(nListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (nClient >= 0) {
                Serve(nClient);
                ::close(nClient);
            }
        }
    }
};

InstantDevice::InstantDevice(const std::string& name, Bytes reply)
    : m_pState(std::make_unique<State>()) {
    State& state = *m_pState;
    state.path = DeviceDirectory() + "/" + name;
    state.reply = std::move(reply);
    const sockaddr_un address = AddressOf(state.path);
    ::unlink(state.path.c_str());
    state.nListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state.nListener < 0 ||
        ::bind(state.nListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state.nListener, 64) != 0 || ::pipe2(state.wake, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot serve " + state.path);
    }
    // Started last, when the socket already listens: a client that connects before the thread
    // first polls waits in the queue.
    state.server = std::thread([&state] { state.Run(); });
}

InstantDevice::~InstantDevice() {
    State& state = *m_pState;
    const char c = 0;
    // The byte ends the poll in Run, and only after the join may the descriptors be closed, as the
    // thread uses them until then.
    [[maybe_unused]] const auto nWritten = ::write(state.wake[1], &c, 1);
    state.server.join();
    ::close(state.nListener);
    ::close(state.wake[0]);
    ::close(state.wake[1]);
    ::unlink(state.path.c_str());
}

Bytes InstantDevice::LastInput() const {
    std::lock_guard guard(m_pState->lock);
    return m_pState->lastInput;
}

std::uint32_t InstantDevice::LastCode() const {
    std::lock_guard guard(m_pState->lock);
    return m_pState->last.nCode;
}

std::uint32_t InstantDevice::LastCapacity() const {
    std::lock_guard guard(m_pState->lock);
    return m_pState->last.nOutputCapacity;
}

Bytes RequestFrame(std::uint32_t nCode, const Bytes& input, std::uint32_t nCapacity) {
    std::uint8_t header[frame::kRequestHeaderBytes];
    frame::EncodeRequestHeader({nCode, static_cast<std::uint32_t>(input.size()), nCapacity},
                               header);
    Bytes bytes(sizeof header + input.size());
    std::memcpy(bytes.data(), header, sizeof header);
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (!input.empty()) {
        std::memcpy(bytes.data() + sizeof header, input.data(), input.size());
    }
    return bytes;
}

bool FloorCall(const std::string& socketPath, const Bytes& requestFrame, Bytes& reply) {
    const sockaddr_un address = AddressOf(socketPath);
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive is bounded, as a call to a device must be: by the socket's own timeout,
    // which costs one call and lets the receive itself block.
    const timeval limit{kFloorReceiveLimitSeconds, 0};
    // Each step runs only if those before it succeeded, and all paths meet at the one close below.
    bool bOk = nSocket >= 0 &&
               ::setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
               ::connect(nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Asked for its cost alone; what it says of the peer is not used.
    ucred peer{};
    socklen_t nPeerBytes = sizeof peer;
    bOk = bOk && ::getsockopt(nSocket, SOL_SOCKET, SO_PEERCRED, &peer, &nPeerBytes) == 0;
    bOk = bOk && ::send(nSocket, requestFrame.data(), requestFrame.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(requestFrame.size());
    // MSG_WAITALL waits for reply.size() bytes, so reply must be exactly header plus body: a
    // larger one waits for bytes that do not come, until the 10 seconds are over, and the call
    // fails.
    bOk = bOk && ::recv(nSocket, reply.data(), reply.size(), MSG_WAITALL) ==
                     static_cast<ssize_t>(reply.size());
    if (nSocket >= 0) {
        ::close(nSocket);
    }
    return bOk;
}

} // namespace kirvo::bench
