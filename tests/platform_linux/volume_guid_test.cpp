// The name-based volume GUIDs, against digests and GUIDs worked out elsewhere.
#include "device_link/sha1.h"
#include "device_link/volume_guid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using kirvo::platform::MountEntry;
using kirvo::platform::Sha1;
using kirvo::platform::VolumeGuidSeed;
using kirvo::platform::VolumeNameFromSeed;

std::string Hex(const std::array<std::uint8_t, 20>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string sHex;
    for (const std::uint8_t nByte : digest) {
        sHex += kDigits[nByte >> 4];
        sHex += kDigits[nByte & 0x0F];
    }
    return sHex;
}

TEST(VolumeGuidTest, Sha1MatchesKnownDigests) {
    struct Case {
        std::string sInput;
        const char* pszDigest;
    };
    // Lengths around the padding edges: one block, 55 and 56 bytes, exactly 64, many.
    const std::vector<Case> cases{
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(Sha1(c.sInput)), c.pszDigest) << c.sInput.size() << " bytes";
    }
}

TEST(VolumeGuidTest, SeedNamesUuidOrSourceAndAlwaysMountPoint) {
    MountEntry mount;
    mount.sTarget = "/srv/data";
    mount.sSource = "server:/export";
    mount.sFsType = "nfs4";
    EXPECT_EQ(VolumeGuidSeed(mount, "1234-ABCD"s), "uuid:1234-ABCD\0/srv/data"s);
    EXPECT_EQ(VolumeGuidSeed(mount, std::nullopt), "src:server:/export\0nfs4\0/srv/data"s);
}

TEST(VolumeGuidTest, NameIsVersion5GuidOfSeed) {
    EXPECT_EQ(VolumeNameFromSeed("uuid:1234-ABCD\0/srv/data"s),
              u"\\\\?\\Volume{7681d46b-dad2-5ca8-a062-bb50217d392f}\\");
    EXPECT_EQ(VolumeNameFromSeed("src:server:/export\0nfs4\0/srv/data"s),
              u"\\\\?\\Volume{0661fe36-02c1-5cd6-b191-6ce91d7ebcab}\\");
}

} // namespace
