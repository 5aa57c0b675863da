#include "volume_guid.h"

#include "fs_uuid.h"
#include "sha1.h"

#include <array>
#include <cstdint>

namespace kirvo::platform {

namespace {

// The namespace of our volume GUIDs, made once at random; changing it changes them all.
constexpr std::array<std::uint8_t, 16> kVolumeNamespace{
    0x29, 0x35, 0x18, 0xb5, 0x62, 0xd1, 0x45, 0x95, 0x93, 0xdf, 0xef, 0xc2, 0xdc, 0x46, 0x9e, 0xba};

} // namespace

std::string VolumeGuidSeed(const MountEntry& mount, const std::optional<std::string>& sUuid) {
    using namespace std::string_literals;
    if (sUuid) {
        return "uuid:"s + *sUuid + '\0' + mount.sTarget;
    }
    return "src:"s + mount.sSource + '\0' + mount.sFsType + '\0' + mount.sTarget;
}

std::string VolumeSocketName(std::string_view svSeed) {
    std::string sInput(kVolumeNamespace.begin(), kVolumeNamespace.end());
    sInput += svSeed;
    const auto digest = Sha1(sInput);
    std::array<std::uint8_t, 16> guid{};
    for (std::size_t i = 0; i < guid.size(); ++i) {
        guid[i] = digest[i];
    }
    guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x50); // version 5
    guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80); // RFC 4122 variant

    constexpr std::string_view svHex = "0123456789abcdef";
    std::string sName = "Volume{";
    for (std::size_t i = 0; i < guid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            sName += '-';
        }
        sName += svHex[guid[i] >> 4];
        sName += svHex[guid[i] & 0x0F];
    }
    sName += '}';
    return sName;
}

std::string VolumeSocketName(const MountEntry& mount) {
    return VolumeSocketName(VolumeGuidSeed(mount, FindFilesystemUuid(mount)));
}

std::u16string VolumeNameFromSeed(std::string_view svSeed) {
    // The socket name is all ASCII.
    const std::string sSocket = VolumeSocketName(svSeed);
    std::u16string sName = u"\\\\?\\";
    sName.append(sSocket.begin(), sSocket.end());
    sName += u'\\';
    return sName;
}

} // namespace kirvo::platform
