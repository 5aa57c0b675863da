// A file descriptor that closes itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace torbixd {

// Move-only: a move leaves -1 in the source, so just one object closes a given descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int nFd) : m_nFd(nFd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_nFd(std::exchange(other.m_nFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.m_nFd, -1));
        }
        return *this;
    }
    ~UniqueFd() { Reset(); }

    int Get() const { return m_nFd; }
    bool IsOpen() const { return m_nFd >= 0; }
    // Closes the held descriptor before taking over nFd, which must therefore not be the one
    // already held.
    void Reset(int nFd = -1) {
        if (m_nFd >= 0) {
            close(m_nFd);
        }
        m_nFd = nFd;
    }

private:
    int m_nFd = -1;
};

} // namespace torbixd
