/*
 * Carries raw bytes over a Unix stream socket that is connected on construction and closed on
 * destruction. Nothing is thrown: a failed connect shows in Connected(), and a broken transfer
 * just ends early.
 */
#include "raw_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace standin_test {

RawClient::RawClient(const std::string& sSocketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, sSocketPath.c_str(), sSocketPath.size() + 1);
    m_nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(m_nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_nSocket);
        // Keeps the destructor from closing the descriptor a second time.
        m_nSocket = -1;
    }
}

RawClient::~RawClient() {
    if (m_nSocket >= 0) {
        ::close(m_nSocket);
    }
}

void RawClient::Send(const std::vector<std::uint8_t>& bytes) const {
    for (std::size_t nDone = 0; nDone < bytes.size();) {
        // MSG_NOSIGNAL turns a peer's hang-up into an error here; otherwise SIGPIPE would end the
        // test process.
        const ssize_t nSent =
            ::send(m_nSocket, bytes.data() + nDone, bytes.size() - nDone, MSG_NOSIGNAL);
        if (nSent <= 0) {
            return;
        }
        nDone += static_cast<std::size_t>(nSent);
    }
}

void RawClient::EndSending() const {
    ::shutdown(m_nSocket, SHUT_WR);
}

std::vector<std::uint8_t> RawClient::Receive(std::size_t nBytes) const {
    std::vector<std::uint8_t> bytes(nBytes);
    std::size_t nDone = 0;
    while (nDone < nBytes) {
        const ssize_t nGot = ::recv(m_nSocket, bytes.data() + nDone, nBytes - nDone, 0);
        if (nGot <= 0) {
            break;
        }
        nDone += static_cast<std::size_t>(nGot);
    }
    // Cuts off the unfilled zeros, so a short result means a hang-up or an error.
    bytes.resize(nDone);
    return bytes;
}

} // namespace standin_test
