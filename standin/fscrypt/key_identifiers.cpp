#include "fscrypt/key_identifiers.h"

#include "base/unique_fd.h"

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

bool WriteAll(int nFile, const std::string& sText) {
    for (std::size_t nAt = 0; nAt < sText.size();) {
        const ssize_t nWritten = ::write(nFile, sText.data() + nAt, sText.size() - nAt);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            return false;
        }
        nAt += static_cast<std::size_t>(nWritten);
    }
    return true;
}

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
    const UniqueFd file(
        ::openat(nStateDirectory, sName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid()) {
        if (errno == ENOENT) {
            return HeldKeys{};
        }
        return Unexpected(sName + " cannot be read: " + std::strerror(errno));
    }
    std::string sText;
    char buffer[4096];
    for (;;) {
        const ssize_t nRead = ::read(file.Get(), buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            return Unexpected(sName + " cannot be read: " + std::strerror(errno));
        }
        if (nRead == 0) {
            break;
        }
        sText.append(buffer, static_cast<std::size_t>(nRead));
    }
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
    std::string sText = std::string(kHeader) + "\n";
    for (const auto& [nNumber, held] : keys) {
        sText += std::to_string(nNumber) + " " + HexOf(held.identifier) +
                 (held.bRemoving ? " removing\n" : " in\n");
    }
    const std::string sName = FileName(sDevice);
    const std::string sTemporary = sName + ".new";
    const auto failed = [&](const char* pszStep) {
        const int nError = errno;
        ::unlinkat(nStateDirectory, sTemporary.c_str(), 0);
        return Unexpected(sName + " cannot be " + pszStep + ": " + std::strerror(nError));
    };
    {
        const UniqueFd file(::openat(nStateDirectory, sTemporary.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.Valid()) {
            return failed("written");
        }
        if (!WriteAll(file.Get(), sText) || ::fsync(file.Get()) != 0) {
            return failed("written");
        }
    }
    if (::renameat(nStateDirectory, sTemporary.c_str(), nStateDirectory, sName.c_str()) != 0) {
        return failed("replaced");
    }
    if (::fsync(nStateDirectory) != 0) {
        return Unexpected(sName + " cannot be flushed: " + std::string(std::strerror(errno)));
    }
    return {};
}

KeyIdentifier IdentifierOf(const SecureBytes& masterKey) {
    // Extract: the pseudo-random key, keyed with the zero salt; expand: its first block.
    static constexpr std::uint8_t kZeroSalt[crypto_auth_hmacsha512_BYTES] = {};
    std::uint8_t pseudoRandom[crypto_auth_hmacsha512_BYTES];
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, kZeroSalt, sizeof kZeroSalt);
    crypto_auth_hmacsha512_update(&state, masterKey.Data(), masterKey.Size());
    crypto_auth_hmacsha512_final(&state, pseudoRandom);
    static constexpr std::uint8_t kInfo[] = {'f', 's', 'c', 'r', 'y', 'p', 't', 0, 1, 1};
    std::uint8_t block[crypto_auth_hmacsha512_BYTES];
    crypto_auth_hmacsha512_init(&state, pseudoRandom, sizeof pseudoRandom);
    crypto_auth_hmacsha512_update(&state, kInfo, sizeof kInfo);
    crypto_auth_hmacsha512_final(&state, block);
    KeyIdentifier identifier{};
    std::memcpy(identifier.data(), block, identifier.size());
    sodium_memzero(pseudoRandom, sizeof pseudoRandom);
    sodium_memzero(block, sizeof block);
    sodium_memzero(&state, sizeof state);
    return identifier;
}

} // namespace torbixd
