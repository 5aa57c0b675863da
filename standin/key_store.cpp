#include "key_store.h"

#include <cstring>

namespace torbixd {
namespace {

void Wipe(std::vector<std::uint8_t>& key) {
    ::explicit_bzero(key.data(), key.size());
}

} // namespace

KeyStore::~KeyStore() {
    Clear();
}

bool KeyStore::Put(std::uint32_t nNumber, std::span<const std::uint8_t> key) {
    const bool bReplaced = Erase(nNumber);
    // Sized once, so the vector never moves key bytes into memory it does not wipe.
    std::vector<std::uint8_t>& stored = m_keys[nNumber];
    stored.reserve(key.size());
    stored.assign(key.begin(), key.end());
    return bReplaced;
}

bool KeyStore::Erase(std::uint32_t nNumber) {
    const auto found = m_keys.find(nNumber);
    if (found == m_keys.end()) {
        return false;
    }
    Wipe(found->second);
    m_keys.erase(found);
    return true;
}

std::size_t KeyStore::Clear() {
    const std::size_t nKeys = m_keys.size();
    for (auto& [nNumber, key] : m_keys) {
        Wipe(key);
    }
    m_keys.clear();
    return nKeys;
}

} // namespace torbixd
