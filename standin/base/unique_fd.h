// An open file descriptor, closed once.
#pragma once

#include <unistd.h>

#include <utility>

namespace torbixd {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership. A negative number counts as none, so a failed open's -1 can be passed
    // straight in.
    explicit UniqueFd(int nFd) : m_nFd(nFd) {}
    ~UniqueFd() {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    UniqueFd(UniqueFd&& other) noexcept : m_nFd(std::exchange(other.m_nFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // The old descriptor moves into gone, which closes it on return; moving onto itself leaves
        // gone empty and the descriptor kept.
        UniqueFd gone(std::exchange(m_nFd, std::exchange(other.m_nFd, -1)));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    bool Valid() const { return m_nFd >= 0; }
    int Get() const { return m_nFd; }

private:
    int m_nFd = -1;
};

} // namespace torbixd
