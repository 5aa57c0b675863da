// A fresh ext4 filesystem with the encryption feature, on an image file loop-mounted
// (noatime) in the test's private mount namespace, and test keys in its keyring.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kirvo::test {

using KeyIdentifier = std::array<std::uint8_t, 16>;

class Ext4Volume {
public:
    explicit Ext4Volume(unsigned nMiB);
    ~Ext4Volume();
    Ext4Volume(const Ext4Volume&) = delete;
    Ext4Volume& operator=(const Ext4Volume&) = delete;

    bool IsMounted() const { return m_sProblem.empty(); }
    // Why it is not mounted.
    const std::string& Problem() const { return m_sProblem; }
    const std::string& Dir() const { return m_sMount; }
    const std::string& Image() const { return m_sImage; }
    // The mount point, open.
    int Root() const { return m_nRoot; }

    // Adds a 64-byte key made from nSeed; its identifier, or none.
    std::optional<KeyIdentifier> AddKey(std::uint8_t nSeed) const;
    bool RemoveKey(const KeyIdentifier& id) const;
    // Whether the raw image holds these bytes anywhere, after flushing the filesystem.
    bool ImageContains(const std::string& sBytes) const;

private:
    std::string m_sScratch;
    std::string m_sImage;
    std::string m_sMount;
    std::string m_sProblem;
    int m_nRoot = -1;
};

// Gives the empty folder nFolder a version 2 policy with the key; false on failure.
bool SetPolicy(int nFolder, const KeyIdentifier& id);
bool HasPolicy(int nFolder);
// Whether the folder at sDir carries a policy (its own or its parent's).
bool IsEncrypted(const std::string& sDir);
// The names of the folder's entries.
std::set<std::string> Names(const std::string& sDir);

} // namespace kirvo::test

// Skips the test, saying why, when there is no ext4 volume to be had.
#define KIRVO_REQUIRE_EXT4(volume)                                                                 \
    KIRVO_REQUIRE_MOUNT_SANDBOX();                                                                 \
    if (!(volume).IsMounted())                                                                     \
    GTEST_SKIP() << "needs a loop-mounted ext4 image with the encrypt feature: "                   \
                 << (volume).Problem()
