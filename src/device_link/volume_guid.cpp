#include "volume_guid.h"

#include "fs_uuid.h"

#include <array>
#include <cstdint>
#include <uuid/uuid.h>

namespace kirvo::platform {

namespace {

// The namespace of our volume GUIDs, made once at random; changing it changes them all.
constexpr std::array<unsigned char, 16> kVolumeNamespace{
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
    // Version 5: SHA-1 of the namespace and the name, with version and variant set.
    uuid_t guid;
    ::uuid_generate_sha1(guid, kVolumeNamespace.data(), svSeed.data(), svSeed.size());
    char szGuid[37];
    ::uuid_unparse_lower(guid, szGuid);
    return std::string("Volume{") + szGuid + "}";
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
