// From a key string to a volume's 64-byte master key, with Argon2id, for both engines that
// encrypt. Every input is something the user keeps: the key string, its number, and the
// volume's salt (an fscrypt filesystem's own password salt; on a gocryptfs volume the salt
// file in its covers folder), so the same string unlocks the same folders after a restart,
// a reinstall or the loss of the state directory. Nothing secret is stored. The label says
// fscrypt because its keys came first; it is part of every key made, on either engine.
//
// The parameters are part of every key made: changing any of them locks every folder.
#pragma once

#include "base/result.h"
#include "base/secure_bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace torbixd {

constexpr std::size_t kMasterKeyBytes = 64;
// Argon2id version 1.3, 3 passes over 256 MiB (libsodium's "moderate" of 1.0.18).
constexpr unsigned long long kDerivationPasses = 3;
constexpr std::size_t kDerivationMemoryBytes = std::size_t{256} << 20;

using VolumeSalt = std::array<std::uint8_t, 16>;

// The Argon2id salt: the first 16 bytes of BLAKE2b over "torbixd fscrypt key 1", a zero
// byte, the volume's salt and the key number as 4 bytes little-endian.
std::array<std::uint8_t, 16> DerivationSalt(const VolumeSalt& volumeSalt, std::uint32_t nNumber);

// Refused when the derivation's memory cannot be had.
Result<SecureBytes> DeriveMasterKey(const SecureBytes& keyString, const VolumeSalt& volumeSalt,
                                    std::uint32_t nNumber);

} // namespace torbixd
