/*
 * Plays a device over a Unix stream socket whose file lies in a fresh temporary directory. One
 * server thread per device polls the listener and its clients, reads a framed request, records it
 * and sends the answer at the head of the queue. The test's thread queues answers and reads the
 * records meanwhile, so one mutex guards what both sides touch. A byte in the wake pipe ends the
 * thread, and the destructor joins it before closing anything.
 */
#include "device_directory_linux.h"
#include "protocol/frame.h"
#include "protocol/unix_address.h"
#include "scripted_device.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kirvo::test {

const std::string& TestDeviceDirectory() {
    // The static makes the directory once per process. mkdtemp writes the final name over the X's
    // in szTemplate, so the array holds the real path from then on.
    static const std::string directory = [] {
        char szTemplate[] = "/tmp/kirvo-devices-XXXXXX";
        if (::mkdtemp(szTemplate) == nullptr) {
            throw std::runtime_error("cannot make a device directory");
        }
        ::setenv("KIRVO_DEVICE_DIR", szTemplate, 1);
        // Each device removes its socket; the emptied directory goes at exit.
        std::atexit([] { ::rmdir(std::getenv("KIRVO_DEVICE_DIR")); });
        return std::string(szTemplate);
    }();
    return directory;
}

struct ScriptedDevice::State {
    std::string path;
    int nListener = -1;
    int wake[2] = {-1, -1};
    std::thread server;
    mutable std::mutex lock;
    std::deque<DeviceAnswer> answers;
    std::vector<RecordedRequest> requests;
    std::vector<int> connections;
    int nOpened = 0;

    // Serves one request on a connection; false when the connection is done.
    bool Serve(int nSocket) {
        std::uint8_t header[frame::kRequestHeaderBytes];
        if (frame::ReceiveExact(nSocket, header, sizeof header) != frame::IoResult::Done) {
            return false;
        }
        const auto request = frame::DecodeRequestHeader(header);
        RecordedRequest recorded{request.nCode, std::vector<std::uint8_t>(request.nInputBytes),
                                 request.nOutputCapacity};
        if (request.nInputBytes > frame::kMaxInputBytes ||
            frame::ReceiveExact(nSocket, recorded.input.data(), recorded.input.size()) !=
                frame::IoResult::Done) {
            return false;
        }
        // Status 1 stands unless an answer is queued by now. The lock is released before any sleep
        // or send, so the test can still call Requests or Answer during the keep-alives.
        DeviceAnswer answer{1, {}, false};
        {
            std::lock_guard guard(lock);
            requests.push_back(std::move(recorded));
            if (!answers.empty()) {
                answer = std::move(answers.front());
                answers.pop_front();
            }
        }
        // Returning true keeps the socket open: the client goes on waiting, though Requests
        // already lists its request.
        if (answer.bSilent) {
            return true;
        }
        for (int i = 0; i < answer.nKeepAlives; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::uint8_t keepAlive[frame::kReplyHeaderBytes];
            frame::EncodeReplyHeader({frame::kKeepAliveStatus, 0}, keepAlive);
            iovec part{keepAlive, sizeof keepAlive};
            frame::SendAll(nSocket, &part, 1);
        }
        std::uint8_t replyHeader[frame::kReplyHeaderBytes];
        frame::EncodeReplyHeader({answer.nStatus, static_cast<std::uint32_t>(answer.reply.size())},
                                 replyHeader);
        iovec parts[2] = {{replyHeader, sizeof replyHeader},
                          {answer.reply.data(), answer.reply.size()}};
        // A raw frame skips the encoded header, and returning false makes Run close the connection
        // after it. With an empty raw reply nothing is sent, so the client sees just the hang-up.
        iovec* pParts = answer.bRawFrame ? parts + 1 : parts;
        const int nParts = answer.bRawFrame ? 1 : 2;
        if (pParts->iov_len > 0 || nParts == 2) {
            frame::SendAll(nSocket, pParts, nParts);
        }
        return !answer.bRawFrame;
    }

    void Run() {
        for (;;) {
            // Rebuilt each round, since clients come and go: index 0 is the wake pipe, 1 the
            // listener, and clients start at 2. A client accepted below is not in this list and
            // waits for the next round.
            std::vector<pollfd> polled = {{wake[0], POLLIN, 0}, {nListener, POLLIN, 0}};
            {
                std::lock_guard guard(lock);
                for (const int nClient : connections) {
                    polled.push_back({nClient, POLLIN, 0});
                }
            }
            if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
                return;
            }
            if (polled[0].revents != 0) {
                return;
            }
            if (polled[1].revents & POLLIN) {
                const int nClient = ::accept4(nListener, nullptr, nullptr, SOCK_CLOEXEC);
                if (nClient >= 0) {
                    std::lock_guard guard(lock);
                    connections.push_back(nClient);
                    ++nOpened;
                }
            }
            for (std::size_t i = 2; i < polled.size(); ++i) {
                if (polled[i].revents != 0 && !Serve(polled[i].fd)) {
                    std::lock_guard guard(lock);
                    // Unlisted and closed under one lock, so CountOpen cannot probe a descriptor
                    // that is already closed or reused.
                    std::erase(connections, polled[i].fd);
                    ::close(polled[i].fd);
                }
            }
        }
    }

    // Counted from the kernel's view, so a hang-up shows at once, not when served.
    int CountOpen() const {
        int nOpen = 0;
        for (const int nClient : connections) {
            pollfd probe{nClient, POLLRDHUP, 0};
            // With a zero timeout poll returns at once. A result of 0 means no hang-up or error,
            // so the client still holds its end.
            if (::poll(&probe, 1, 0) == 0) {
                ++nOpen;
            }
        }
        return nOpen;
    }
};

ScriptedDevice::ScriptedDevice(const std::string& name) : m_pState(std::make_unique<State>()) {
    State& state = *m_pState;
    state.path = TestDeviceDirectory() + "/" + name;
    const auto address = kirvo::UnixAddress(state.path);
    if (!address) {
        throw std::runtime_error("device path too long: " + state.path);
    }
    ::unlink(state.path.c_str());
    state.nListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state.nListener < 0 ||
        ::bind(state.nListener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
            0 ||
        ::listen(state.nListener, 16) != 0 || ::pipe2(state.wake, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot serve " + state.path + ": " + std::strerror(errno));
    }
    // Started last, once the listener and the pipe exist. The captured reference stays valid
    // because State is on the heap and the destructor joins the thread before State is freed.
    state.server = std::thread([&state] { state.Run(); });
}

ScriptedDevice::~ScriptedDevice() {
    State& state = *m_pState;
    const char c = 0;
    [[maybe_unused]] const auto nWritten = ::write(state.wake[1], &c, 1);
    // After the join no other thread uses State, so the rest needs no lock. An answer in progress
    // is finished first: with two keep-alives left, this waits about two seconds.
    state.server.join();
    for (const int nClient : state.connections) {
        ::close(nClient);
    }
    ::close(state.nListener);
    ::close(state.wake[0]);
    ::close(state.wake[1]);
    ::unlink(state.path.c_str());
}

void ScriptedDevice::Answer(DeviceAnswer answer) {
    std::lock_guard guard(m_pState->lock);
    m_pState->answers.push_back(std::move(answer));
}

std::vector<RecordedRequest> ScriptedDevice::Requests() const {
    std::lock_guard guard(m_pState->lock);
    return m_pState->requests;
}

int ScriptedDevice::Opened() const {
    std::lock_guard guard(m_pState->lock);
    return m_pState->nOpened;
}

int ScriptedDevice::OpenNow() const {
    std::lock_guard guard(m_pState->lock);
    return m_pState->CountOpen();
}

} // namespace kirvo::test
