// The key strings torbixd holds: in guarded memory only (SecureBytes), by KeyHashRecord
// number, never written anywhere.
#pragma once

#include "base/secure_bytes.h"

#include <cstdint>
#include <map>
#include <vector>

namespace torbixd {

class KeyStore {
public:
    // Keeps the key under the number, in place of any key it held.
    void Put(std::uint32_t nNumber, SecureBytes key);
    // False when there was no such key.
    bool Erase(std::uint32_t nNumber);
    std::vector<std::uint32_t> Numbers() const;
    bool Has(std::uint32_t nNumber) const { return m_keys.count(nNumber) != 0; }
    // The key of a number that Has.
    const SecureBytes& Get(std::uint32_t nNumber) const { return m_keys.at(nNumber); }

private:
    std::map<std::uint32_t, SecureBytes> m_keys;
};

} // namespace torbixd
