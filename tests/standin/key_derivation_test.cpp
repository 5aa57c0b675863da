// The key derivation is part of every key on every disk: the same key string and volume
// must give the same master key in every version, or covered folders never open again.
// The expected bytes were computed outside torbixd (Python's BLAKE2b, libsodium's
// crypto_pwhash called directly).
#include "base/key_derivation.h"
#include "hex.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace {

using standin_test::Hex;

torbixd::VolumeSalt CountingSalt() {
    torbixd::VolumeSalt salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) {
        salt[i] = static_cast<std::uint8_t>(i);
    }
    return salt;
}

TEST(KeyDerivation, TheSaltRuleIsFixed) {
    const auto salt = torbixd::DerivationSalt(CountingSalt(), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(salt.begin(), salt.end()),
              Hex("2b6c7421f5615c87c85f0f6e1eeac100"));
    EXPECT_NE(torbixd::DerivationSalt(CountingSalt(), 2), salt) << "the number takes part";
    EXPECT_NE(torbixd::DerivationSalt(torbixd::VolumeSalt{}, 1), salt) << "the volume takes part";
}

TEST(KeyDerivation, TheMasterKeyIsFixed) {
    ASSERT_GE(sodium_init(), 0);
    const std::string sKey = "kirvo demo key";
    const torbixd::SecureBytes key(
        std::span(reinterpret_cast<const std::uint8_t*>(sKey.data()), sKey.size()));
    const auto masterKey = torbixd::DeriveMasterKey(key, CountingSalt(), 1);
    ASSERT_TRUE(masterKey);
    EXPECT_EQ(std::vector<std::uint8_t>(masterKey->Bytes().begin(), masterKey->Bytes().end()),
              Hex("63dde57f7637701c8a59945df97546c09008cdda76aa3584d301f0641e573ea7"
                  "c8e5bc60b1e40f21866d2439a2c65b143017f81084072825f2761c2d94b99064"));
}

} // namespace
