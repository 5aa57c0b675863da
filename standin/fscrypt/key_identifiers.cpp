/*
 * Keeps a table of key numbers and identifiers as one small text file per device, and computes an
 * identifier straight from a master key. Saving writes a header and one line per key; loading
 * accepts just that form and rejects the whole file at the first line that departs from it, so a
 * caller gets a full table or an error. The two directions share the header, the file name and the
 * hex form, so a change to one must be matched in the other.
 */
#include "fscrypt/key_identifiers.h"

#include "state/state_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace torbixd {
namespace {

constexpr const char* kHeader = "torbixd keys 1";

std::string FileName(const std::string& sDevice) {
    return sDevice + ".keys";
}

// The length is checked first, so 32 digits must give exactly 16 bytes. With no end pointer
// passed, sodium_hex2bin fails on a non-hex character instead of stopping there.
bool ParseIdentifier(const std::string& sHex, KeyIdentifier& identifier) {
    std::size_t nBytes = 0;
    return sHex.size() == 2 * identifier.size() &&
           sodium_hex2bin(identifier.data(), identifier.size(), sHex.c_str(), sHex.size(), nullptr,
                          &nBytes, nullptr) == 0 &&
           nBytes == identifier.size();
}

} // namespace

std::string HexOf(const KeyIdentifier& identifier) {
    char szHex[2 * sizeof(KeyIdentifier) + 1];
    sodium_bin2hex(szHex, sizeof szHex, identifier.data(), identifier.size());
    return szHex;
}

MessageResult<HeldKeys> LoadHeldKeys(int nStateDirectory, const std::string& sDevice) {
    const std::string sName = FileName(sDevice);
    auto read = ReadStateFile(nStateDirectory, sName);
    if (!read) {
        return Unexpected(read.error());
    }
    if (!*read) {
        return HeldKeys{};
    }
    const std::string sText = std::move(**read);
    std::istringstream lines(sText);
    std::string sLine;
    if (!std::getline(lines, sLine) || sLine != kHeader) {
        return Unexpected(sName + " is damaged: it does not begin with \"" + kHeader + "\"");
    }
    HeldKeys keys;
    for (int nLine = 2; std::getline(lines, sLine); ++nLine) {
        std::istringstream fields(sLine);
        std::uint32_t nNumber = 0;
        std::string sHex, sState, sMore;
        HeldKey held;
        if (!(fields >> nNumber >> sHex >> sState) || (fields >> sMore) ||
            !ParseIdentifier(sHex, held.identifier) || (sState != "in" && sState != "removing") ||
            keys.count(nNumber) != 0) {
            return Unexpected(sName + " is damaged at line " + std::to_string(nLine));
        }
        held.bRemoving = sState == "removing";
        keys[nNumber] = held;
    }
    return keys;
}

MessageResult<void> SaveHeldKeys(int nStateDirectory, const std::string& sDevice,
                                 const HeldKeys& keys) {
    // An empty map still writes the header, which loads back as no keys; a file of zero length
    // would be rejected.
    std::string sText = std::string(kHeader) + "\n";
    for (const auto& [nNumber, held] : keys) {
        sText += std::to_string(nNumber) + " " + HexOf(held.identifier) +
                 (held.bRemoving ? " removing\n" : " in\n");
    }
    return ReplaceStateFile(nStateDirectory, FileName(sDevice), sText);
}

KeyIdentifier IdentifierOf(const SecureBytes& masterKey) {
    // Extract: the pseudo-random key, keyed with the zero salt; expand: its first block.
    static constexpr std::uint8_t kZeroSalt[crypto_auth_hmacsha512_BYTES] = {};
    std::uint8_t pseudoRandom[crypto_auth_hmacsha512_BYTES];
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, kZeroSalt, sizeof kZeroSalt);
    crypto_auth_hmacsha512_update(&state, masterKey.Data(), masterKey.Size());
    crypto_auth_hmacsha512_final(&state, pseudoRandom);
    // The last 1 is HKDF's block counter, the one before it the context. One 64-byte block covers
    // the 16 bytes needed, so no second round follows.
    static constexpr std::uint8_t kInfo[] = {'f', 's', 'c', 'r', 'y', 'p', 't', 0, 1, 1};
    std::uint8_t block[crypto_auth_hmacsha512_BYTES];
    crypto_auth_hmacsha512_init(&state, pseudoRandom, sizeof pseudoRandom);
    crypto_auth_hmacsha512_update(&state, kInfo, sizeof kInfo);
    crypto_auth_hmacsha512_final(&state, block);
    KeyIdentifier identifier{};
    std::memcpy(identifier.data(), block, identifier.size());
    // sodium_memzero is used because a plain memset of dying locals may be optimised away.
    sodium_memzero(pseudoRandom, sizeof pseudoRandom);
    sodium_memzero(block, sizeof block);
    sodium_memzero(&state, sizeof state);
    return identifier;
}

} // namespace torbixd
