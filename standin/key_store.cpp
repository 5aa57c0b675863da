#include "key_store.h"

namespace torbixd {

PutResult KeyStore::Put(std::uint32_t nNumber, std::span<const std::uint8_t> key) {
    SecureBytes stored(key);
    if (!stored.Valid()) {
        return PutResult::NoMemory;
    }
    const auto found = m_keys.find(nNumber);
    if (found == m_keys.end()) {
        m_keys.emplace(nNumber, std::move(stored));
        return PutResult::Added;
    }
    if (found->second.SameAs(key)) {
        return PutResult::Same;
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
