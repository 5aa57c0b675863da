// A raw client of one of torbixd's device sockets, for tests that speak frames themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin_test {

class RawClient {
public:
    explicit RawClient(const std::string& sSocketPath);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_nSocket >= 0; }
    int Socket() const { return m_nSocket; }
    void Send(const std::vector<std::uint8_t>& bytes) const;
    void EndSending() const;
    // Everything the device sends until it has sent nBytes or hangs up.
    std::vector<std::uint8_t> Receive(std::size_t nBytes) const;

private:
    int m_nSocket = -1;
};

} // namespace standin_test
