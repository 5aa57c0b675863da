// The key strings torbixd holds: in guarded memory only (SecureBytes), by KeyHashRecord
// number, never written anywhere.
#pragma once

#include "secure_bytes.h"

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace torbixd {

enum class PutResult {
    Added,    // the number was free
    Same,     // the number held these very bytes
    Replaced, // the number held other bytes, which are gone
    NoMemory, // no guarded memory: nothing changed
};

class KeyStore {
public:
    PutResult Put(std::uint32_t nNumber, std::span<const std::uint8_t> key);
    // False when there was no such key.
    bool Erase(std::uint32_t nNumber);
    // The numbers there were.
    std::vector<std::uint32_t> Clear();
    bool Has(std::uint32_t nNumber) const { return m_keys.count(nNumber) != 0; }
    // The key of a number that Has.
    const SecureBytes& Get(std::uint32_t nNumber) const { return m_keys.at(nNumber); }

private:
    std::map<std::uint32_t, SecureBytes> m_keys;
};

} // namespace torbixd
