// The name-based volume GUIDs, against GUIDs worked out elsewhere and pinned.
#include "device_link/volume_guid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using kirvo::platform::MountEntry;
using kirvo::platform::VolumeGuidSeed;
using kirvo::platform::VolumeNameFromSeed;
using kirvo::platform::VolumeSocketName;

// The seed ends with the mount point in both forms, so one filesystem mounted in two places gets
// two seeds and therefore two names.
TEST(VolumeGuidTest, SeedNamesUuidOrSourceAndAlwaysMountPoint) {
    MountEntry mount;
    mount.sTarget = "/srv/data";
    mount.sSource = "server:/export";
    mount.sFsType = "nfs4";
    // The s suffix keeps the whole literal: taken as a C string it would end at the first \0 and
    // the mount point would go uncompared. Source and type are absent here because the UUID stands
    // in for them.
    EXPECT_EQ(VolumeGuidSeed(mount, "1234-ABCD"s), "uuid:1234-ABCD\0/srv/data"s);
    EXPECT_EQ(VolumeGuidSeed(mount, std::nullopt), "src:server:/export\0nfs4\0/srv/data"s);
}

TEST(VolumeGuidTest, NameIsVersion5GuidOfSeed) {
    // The third group opens with 5, the GUID version, and the fourth with a, one of the variant
    // digits 8 to b.
    EXPECT_EQ(VolumeNameFromSeed("uuid:1234-ABCD\0/srv/data"s),
              u"\\\\?\\Volume{7681d46b-dad2-5ca8-a062-bb50217d392f}\\");
    EXPECT_EQ(VolumeNameFromSeed("src:server:/export\0nfs4\0/srv/data"s),
              u"\\\\?\\Volume{0661fe36-02c1-5cd6-b191-6ce91d7ebcab}\\");
}

// Socket and state-file names are made from these GUIDs: they must never change. The
// GUIDs below were made by the code in use when the table was written.
TEST(VolumeGuidTest, KnownMountsKeepTheirGuids) {
    struct Pin {
        const char* pszTarget;
        const char* pszSource;
        const char* pszFsType;
        std::optional<std::string> uuid;
        const char* pszSocket;
    };
    // Rows with a UUID do not depend on source or type, so /srv/data would keep its name if
    // /dev/sdb1 became /dev/sdc1. The tmpfs, nfs4 and cifs rows have no UUID, and their names
    // follow source, type and mount point.
    const std::vector<Pin> pins{
        {"/", "/dev/nvme0n1p2", "ext4", "3e6a1b52-9f0c-4d7e-8a11-2c5b7d9e0f13",
         "Volume{5c8cabc9-ed58-55c4-9a8f-65608328a30f}"},
        {"/home", "/dev/mapper/vg-home", "xfs", "b7c1e2d4-5a6f-4b8c-9d0e-1f2a3b4c5d6e",
         "Volume{3611bfc5-c352-552d-92ff-5c8dafdfe7f4}"},
        {"/boot/efi", "/dev/nvme0n1p1", "vfat", "A1B2-C3D4",
         "Volume{5395f313-afc2-554d-900c-75cfe9548791}"},
        {"/tmp", "tmpfs", "tmpfs", std::nullopt, "Volume{216917f7-72e9-568f-be3b-9634b9134361}"},
        {"/srv/share", "fileserver:/export/share", "nfs4", std::nullopt,
         "Volume{9afb7dfe-ef4d-5d8d-a499-b413839b09b5}"},
        {"/mnt/backup", "//nas/backup", "cifs", std::nullopt,
         "Volume{acb35e8e-f794-5008-af93-6e928793946d}"},
        {"/srv/data", "/dev/sdb1", "ext4", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
         "Volume{23b12ca8-f325-526a-b9a0-577e8d06cb6b}"},
        {"/media/usb stick", "/dev/sdc1", "exfat", "64F2-1A0B",
         "Volume{d1bd4870-9669-59dc-a9d8-683d3db874ad}"},
    };
    for (const Pin& pin : pins) {
        MountEntry mount;
        mount.sTarget = pin.pszTarget;
        mount.sSource = pin.pszSource;
        mount.sFsType = pin.pszFsType;
        EXPECT_EQ(VolumeSocketName(VolumeGuidSeed(mount, pin.uuid)), pin.pszSocket)
            << pin.pszTarget;
    }
}

} // namespace
