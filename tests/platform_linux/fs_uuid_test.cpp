// Filesystem UUIDs from /dev/disk/by-uuid, on a made-up /dev that only this namespace sees.
#include "mount_sandbox.h"

#include "device_link/fs_uuid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kirvo::platform::FindFilesystemUuid;
using kirvo::platform::MountEntry;
using kirvo::test::TmpfsMount;

MountEntry Mount(std::string sSource, dev_t nDevice) {
    MountEntry entry;
    entry.sTarget = "/srv/data";
    entry.sSource = std::move(sSource);
    entry.sFsType = "ext4";
    entry.nDevice = nDevice;
    return entry;
}

TEST(FsUuidTest, UuidIsNameOfLinkToMountsBlockDevice) {
    KIRVO_REQUIRE_MOUNT_SANDBOX();
    const TmpfsMount dev("/dev");
    ASSERT_TRUE(dev.IsMounted()) << dev.Error();
    if (mknod("/dev/kirvo-a", S_IFBLK | 0600, makedev(7, 200)) != 0) {
        GTEST_SKIP() << "cannot make block device nodes: " << std::strerror(errno);
    }
    ASSERT_EQ(mknod("/dev/kirvo-b", S_IFBLK | 0600, makedev(7, 201)), 0);
    ASSERT_EQ(mkdir("/dev/disk", 0755), 0);
    ASSERT_EQ(mkdir("/dev/disk/by-uuid", 0755), 0);
    ASSERT_EQ(symlink("../../kirvo-a", "/dev/disk/by-uuid/5e1f-aa01"), 0);
    ASSERT_EQ(symlink("../../kirvo-b", "/dev/disk/by-uuid/d2c4-0002"), 0);
    ASSERT_EQ(symlink("../../kirvo-b", "/dev/disk/by-uuid/b7e9-0001"), 0);
    ASSERT_EQ(symlink("../../gone", "/dev/disk/by-uuid/0000-dead"), 0);
    // A name that leads out of /dev, as /dev/fd's absolute link does, is never followed.
    ASSERT_EQ(symlink("/dev/kirvo-a", "/dev/kirvo-absolute"), 0);
    ASSERT_EQ(symlink("../dev/kirvo-a", "/dev/kirvo-outside"), 0);

    struct Case {
        const char* pszWhat;
        MountEntry mount;
        std::optional<std::string> sUuid;
    };
    const std::vector<Case> cases{
        {"by source, own number anonymous", Mount("/dev/kirvo-a", makedev(0, 50)), "5e1f-aa01"},
        {"by source through a link below /dev",
         Mount("/dev/disk/by-uuid/5e1f-aa01", makedev(0, 50)), "5e1f-aa01"},
        {"by source through ..", Mount("/dev/disk/../kirvo-a", makedev(0, 50)), "5e1f-aa01"},
        {"an absolute link", Mount("/dev/kirvo-absolute", makedev(0, 50)), std::nullopt},
        {"a link up out of /dev", Mount("/dev/kirvo-outside", makedev(0, 50)), std::nullopt},
        {"by number, source not in /dev", Mount("/dev/root", makedev(7, 200)), "5e1f-aa01"},
        {"two links: the least name", Mount("/dev/kirvo-b", makedev(7, 201)), "b7e9-0001"},
        {"no link to the device", Mount("/dev/root", makedev(7, 202)), std::nullopt},
        {"no block device", Mount("tmpfs", makedev(0, 50)), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindFilesystemUuid(c.mount), c.sUuid) << c.pszWhat;
    }
}

// A mount's source is whatever text it was given: a user's FUSE mount may name a path on a
// filesystem whose server never answers. Looking that up would hang torbixd's start and
// every caller of the volume calls for good.
TEST(FsUuidTest, ASourceOutsideDevIsNeverLookedUp) {
    KIRVO_REQUIRE_MOUNT_SANDBOX();
    const int nFuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (nFuse < 0) {
        GTEST_SKIP() << "cannot open /dev/fuse: " << std::strerror(errno);
    }
    char szDir[] = "/tmp/kirvo-fuse-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    // A server that never answers, not even the first request.
    const std::string sOptions =
        "fd=" + std::to_string(nFuse) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("hung", szDir, "fuse", 0, sOptions.c_str()) != 0) {
        const int nError = errno;
        close(nFuse);
        rmdir(szDir);
        GTEST_SKIP() << "cannot mount FUSE: " << std::strerror(nError);
    }
    const std::string sSource = std::string(szDir) + "/device";
    const std::string sThroughDev = "/dev/../" + sSource.substr(1);
    std::promise<bool> done;
    std::future<bool> finished = done.get_future();
    std::thread lookup([&] {
        done.set_value(!FindFilesystemUuid(Mount(sSource, makedev(0, 60))) &&
                       !FindFilesystemUuid(Mount(sThroughDev, makedev(0, 60))));
    });
    const bool bReturned = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    close(nFuse); // ends the connection: a lookup still waiting fails now
    lookup.join();
    umount2(szDir, MNT_DETACH);
    rmdir(szDir);
    EXPECT_TRUE(bReturned) << "the source was looked up on the FUSE mount, which never answers";
    EXPECT_TRUE(finished.get()) << "no UUID for a source that is no device";
}

} // namespace
