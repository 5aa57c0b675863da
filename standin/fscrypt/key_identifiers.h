// The identifiers of the keys torbixd put into a volume's keyring, so that a torbixd
// started after a crash can take them out again: "<Volume{GUID}>.keys" in the state
// directory, replaced whole and atomically before a key command is answered. An
// identifier is no secret: the kernel derives it from the key one way, and shows it to
// anyone who asks. The file is text:
//   torbixd keys 1
//   <key number> <identifier, 32 hex digits> in|removing
// "removing": the removal was asked for, and files still open kept it from finishing.
#pragma once

#include "base/result.h"
#include "fscrypt/kernel_calls.h"

#include <cstdint>
#include <map>
#include <string>

namespace torbixd {

struct HeldKey {
    KeyIdentifier identifier;
    bool bRemoving = false;
};
using HeldKeys = std::map<std::uint32_t, HeldKey>;

// No file yet is no key. A damaged file is an error.
MessageResult<HeldKeys> LoadHeldKeys(int nStateDirectory, const std::string& sDevice);
MessageResult<void> SaveHeldKeys(int nStateDirectory, const std::string& sDevice,
                                 const HeldKeys& keys);

// For the file and the log.
std::string HexOf(const KeyIdentifier& identifier);

// The identifier the kernel derives from a master key when it is added (HKDF-SHA512 with
// no salt and the info "fscrypt", a zero byte and context 1), found without adding it, so
// that a key check changes no keyring.
KeyIdentifier IdentifierOf(const SecureBytes& masterKey);

} // namespace torbixd
