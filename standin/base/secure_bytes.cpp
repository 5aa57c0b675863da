#include "base/secure_bytes.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace torbixd {

SecureBytes::SecureBytes(std::size_t nBytes)
    : m_pBytes(static_cast<std::uint8_t*>(sodium_malloc(nBytes))),
      m_nBytes(m_pBytes != nullptr ? nBytes : 0) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) : SecureBytes(bytes.size()) {
    if (Valid() && !bytes.empty()) {
        std::memcpy(m_pBytes, bytes.data(), bytes.size());
    }
}

SecureBytes::~SecureBytes() {
    sodium_free(m_pBytes); // wipes first; null is allowed
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : m_pBytes(std::exchange(other.m_pBytes, nullptr)), m_nBytes(std::exchange(other.m_nBytes, 0)) {
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        sodium_free(m_pBytes);
        m_pBytes = std::exchange(other.m_pBytes, nullptr);
        m_nBytes = std::exchange(other.m_nBytes, 0);
    }
    return *this;
}

bool SecureBytes::SameAs(std::span<const std::uint8_t> other) const {
    return other.size() == m_nBytes &&
           (m_nBytes == 0 || sodium_memcmp(m_pBytes, other.data(), m_nBytes) == 0);
}

} // namespace torbixd
