// Which mounts are visible, and which holds a path, on mount tables written out by hand.
#include "linux/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kirvo::platform::FindHoldingMount;
using kirvo::platform::FindMountAt;
using kirvo::platform::KeepVisibleMounts;
using kirvo::platform::MountEntry;

MountEntry Mount(int nId, int nParentId, std::string sTarget) {
    MountEntry entry;
    entry.nId = nId;
    entry.nParentId = nParentId;
    entry.sTarget = std::move(sTarget);
    return entry;
}

std::vector<int> VisibleIds(std::vector<MountEntry> mounts) {
    std::vector<int> ids;
    for (const MountEntry& mount : KeepVisibleMounts(std::move(mounts))) {
        ids.push_back(mount.nId);
    }
    return ids;
}

TEST(MountTableTest, KeepsOnlyWhatLookupsReach) {
    struct Case {
        const char* pszWhat;
        std::vector<MountEntry> mounts;
        std::vector<int> visible;
    };
    const std::vector<Case> cases{
        // Children listed before their parent, whose own parent is outside the table.
        {"root listed last",
         {Mount(22, 28, "/proc"), Mount(24, 28, "/dev"), Mount(28, 1, "/")},
         {22, 24, 28}},
        {"stacked on a mount's root",
         {Mount(1, 0, "/"), Mount(2, 1, "/dev/pts"), Mount(3, 2, "/dev/pts")},
         {1, 3}},
        {"stacked on the root", {Mount(1, 0, "/"), Mount(2, 1, "/"), Mount(3, 1, "/a")}, {2}},
        {"mounts under a covered one go with it",
         {Mount(1, 0, "/"), Mount(2, 1, "/mnt/a"), Mount(3, 2, "/mnt/a/b"), Mount(4, 2, "/mnt/a")},
         {1, 4}},
        {"a sibling mounted on a directory above",
         {Mount(1, 0, "/"), Mount(2, 1, "/mnt/a"), Mount(3, 2, "/mnt/a/b"), Mount(4, 1, "/mnt")},
         {1, 4}},
        {"two at one place: the later one",
         {Mount(1, 0, "/"), Mount(2, 1, "/x"), Mount(3, 1, "/x")},
         {1, 3}},
        {"names that only share a prefix",
         {Mount(1, 0, "/"), Mount(2, 1, "/mnt/disk2"), Mount(3, 1, "/mnt/disk22")},
         {1, 2, 3}},
        {"a mount that is its own parent", {Mount(5, 5, "/"), Mount(6, 5, "/a")}, {5, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VisibleIds(c.mounts), c.visible) << c.pszWhat;
    }
}

TEST(MountTableTest, HoldingMountIsLongestWholeComponentPrefix) {
    const std::vector<MountEntry> mounts{Mount(1, 0, "/"), Mount(2, 1, "/mnt/disk2"),
                                         Mount(3, 1, "/mnt/disk2/sub"), Mount(4, 1, "/srv")};
    struct Case {
        const char* pszPath;
        const char* pszTarget;
    };
    const std::vector<Case> cases{
        {"/", "/"},
        {"/mnt", "/"},
        {"/mnt/disk2", "/mnt/disk2"},
        {"/mnt/disk2/", "/mnt/disk2"},
        {"/mnt/disk2/Docs", "/mnt/disk2"},
        {"/mnt/disk22/Docs", "/"},
        {"/mnt/disk2/subway", "/mnt/disk2"},
        {"/mnt/disk2/sub/x", "/mnt/disk2/sub"},
        {"/srv2", "/"},
    };
    for (const Case& c : cases) {
        const MountEntry* pMount = FindHoldingMount(mounts, c.pszPath);
        ASSERT_NE(pMount, nullptr) << c.pszPath;
        EXPECT_EQ(pMount->sTarget, c.pszTarget) << c.pszPath;
    }
    EXPECT_EQ(FindHoldingMount({Mount(2, 1, "/mnt")}, "/srv"), nullptr);
}

TEST(MountTableTest, MountAtMatchesWholeTarget) {
    const std::vector<MountEntry> mounts{Mount(1, 0, "/"), Mount(2, 1, "/mnt/disk2")};
    EXPECT_EQ(FindMountAt(mounts, "/mnt/disk2"), &mounts[1]);
    EXPECT_EQ(FindMountAt(mounts, "/"), &mounts[0]);
    EXPECT_EQ(FindMountAt(mounts, "/mnt/disk"), nullptr);
    EXPECT_EQ(FindMountAt(mounts, "/mnt"), nullptr);
}

} // namespace
