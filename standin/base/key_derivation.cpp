/*
 * Turns a key string into a master key in two steps: a keyless BLAKE2b hash binds the label, the
 * volume's salt and the key number into 16 bytes, and Argon2id then stretches the string with
 * those bytes as its salt. Equal inputs give an equal key, so the order and length of what is
 * hashed must stay as they are.
 */
#include "base/key_derivation.h"

#include "protocol/little_endian.h"

#include <sodium.h>

#include <string_view>

namespace torbixd {

// crypto_pwhash takes its salt as a bare pointer without a length, so the 16-byte array must match
// what it reads.
static_assert(crypto_pwhash_SALTBYTES == 16);

std::array<std::uint8_t, 16> DerivationSalt(const VolumeSalt& volumeSalt, std::uint32_t nNumber) {
    // The explicit length keeps the final zero byte: 21 characters and the zero make 22.
    constexpr std::string_view svLabel("torbixd fscrypt key 1\0", 22);
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_pwhash_SALTBYTES);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(svLabel.data()),
                              svLabel.size());
    crypto_generichash_update(&state, volumeSalt.data(), volumeSalt.size());
    std::array<std::uint8_t, 4> number;
    // Number 1 is hashed as 01 00 00 00 whatever the machine's byte order.
    kirvo::WriteLittle(number.data(), nNumber);
    crypto_generichash_update(&state, number.data(), number.size());
    std::array<std::uint8_t, 16> salt{};
    crypto_generichash_final(&state, salt.data(), salt.size());
    return salt;
}

Result<SecureBytes> DeriveMasterKey(const SecureBytes& keyString, const VolumeSalt& volumeSalt,
                                    std::uint32_t nNumber) {
    // What the derivation left on this thread's stack goes before the master key is handed on.
    const StackWipe wipe(StackDepth::Deep);
    const Refusal noMemory{kirvo::status::ERROR_NOT_ENOUGH_MEMORY,
                           "no memory for the key derivation"};
    SecureBytes masterKey(kMasterKeyBytes);
    if (!masterKey.Valid()) {
        return noMemory;
    }
    const auto salt = DerivationSalt(volumeSalt, nNumber);
    if (crypto_pwhash(masterKey.Data(), masterKey.Size(),
                      reinterpret_cast<const char*>(keyString.Data()), keyString.Size(),
                      salt.data(), kDerivationPasses, kDerivationMemoryBytes,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return noMemory;
    }
    return masterKey;
}

} // namespace torbixd
