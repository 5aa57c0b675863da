/*
 * Holds keys in a map ordered by number, so Numbers lists them ascending, and a second Put under a
 * number replaces the first.
 */
#include "driver/key_store.h"

namespace torbixd {

void KeyStore::Put(std::uint32_t nNumber, SecureBytes key) {
    m_keys.insert_or_assign(nNumber, std::move(key));
}

bool KeyStore::Erase(std::uint32_t nNumber) {
    return m_keys.erase(nNumber) != 0;
}

std::vector<std::uint32_t> KeyStore::Numbers() const {
    std::vector<std::uint32_t> numbers;
    for (const auto& [nNumber, key] : m_keys) {
        numbers.push_back(nNumber);
    }
    return numbers;
}

} // namespace torbixd
