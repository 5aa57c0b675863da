// The keys torbixd holds: in memory only, by KeyHashRecord number. Every copy of a key
// is wiped before its memory is given back.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace torbixd {

class KeyStore {
public:
    KeyStore() = default;
    ~KeyStore();
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    // True when a key of that number was there and has been replaced.
    bool Put(std::uint32_t nNumber, std::span<const std::uint8_t> key);
    // False when there was no such key.
    bool Erase(std::uint32_t nNumber);
    // The number of keys there were.
    std::size_t Clear();
    bool Has(std::uint32_t nNumber) const { return m_keys.count(nNumber) != 0; }

private:
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_keys;
};

} // namespace torbixd
