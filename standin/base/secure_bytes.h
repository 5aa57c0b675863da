// Key material in libsodium's guarded allocation: locked in memory (never swapped), fenced
// by guard pages, and wiped when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torbixd {

class SecureBytes {
public:
    // nBytes of guarded memory; Valid() is false when none could be had.
    explicit SecureBytes(std::size_t nBytes);
    // A guarded copy of bytes.
    explicit SecureBytes(std::span<const std::uint8_t> bytes);
    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    bool Valid() const { return m_pBytes != nullptr; }
    std::uint8_t* Data() { return m_pBytes; }
    const std::uint8_t* Data() const { return m_pBytes; }
    std::size_t Size() const { return m_nBytes; }
    std::span<const std::uint8_t> Bytes() const { return {m_pBytes, m_nBytes}; }
    // Constant time, for keys of equal length.
    bool SameAs(std::span<const std::uint8_t> other) const;

private:
    std::uint8_t* m_pBytes = nullptr;
    std::size_t m_nBytes = 0;
};

} // namespace torbixd
