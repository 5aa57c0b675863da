#include "key_store.h"

namespace torbixd {

PutResult KeyStore::Put(std::uint32_t nNumber, std::span<const std::uint8_t> key) {
    // The same key again, as hosts send it, needs no guarded memory of its own: asking
    // for some costs the kernel several mappings.
    const auto found = m_keys.find(nNumber);
    if (found != m_keys.end() && found->second.SameAs(key)) {
        return PutResult::Same;
    }
    SecureBytes stored(key);
    if (!stored.Valid()) {
        return PutResult::NoMemory;
    }
    if (found == m_keys.end()) {
        m_keys.emplace(nNumber, std::move(stored));
        return PutResult::Added;
    }
    found->second = std::move(stored);
    return PutResult::Replaced;
}

bool KeyStore::Erase(std::uint32_t nNumber) {
    return m_keys.erase(nNumber) != 0;
}

std::vector<std::uint32_t> KeyStore::Clear() {
    std::vector<std::uint32_t> numbers;
    for (const auto& [nNumber, key] : m_keys) {
        numbers.push_back(nNumber);
    }
    m_keys.clear();
    return numbers;
}

} // namespace torbixd
