// Which mounts are visible, and which holds a path, on mount tables written out by hand.
#include "device_link/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kirvo::platform::KeepVisibleMounts;
using kirvo::platform::MountEntry;
using kirvo::platform::MountIndex;

MountEntry Mount(int nId, int nParentId, std::string sTarget) {
    MountEntry entry;
    entry.nId = nId;
    entry.nParentId = nParentId;
    entry.sTarget = std::move(sTarget);
    return entry;
}

// Ids come back in the order KeepVisibleMounts yields them, so comparing the vectors checks the
// order as well as the selection.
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
    // A mount is covered by a later one on the same place or on a directory above it, and what
    // hangs below a covered mount goes too. In "stacked on the root", 2 covers 1, and 3 is a child
    // of 1, so only 2 is left. In the sibling case, 4 on /mnt hides 2 on /mnt/a and with it 3. A
    // mount that names itself as parent counts as a root and must not send the search round in
    // circles.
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
    const MountIndex index({Mount(1, 0, "/"), Mount(2, 1, "/mnt/disk2"),
                            Mount(3, 1, "/mnt/disk2/sub"), Mount(4, 1, "/srv")});
    struct Case {
        const char* pszPath;
        const char* pszTarget;
    };
    // A prefix counts only if it ends at a component boundary: /mnt/disk22/Docs starts with the
    // text /mnt/disk2 but belongs to "/", and "subway" is not inside "sub". A trailing slash makes
    // no difference.
    const std::vector<Case> cases{
        {"/", "/"},
        {"/mnt", "/"},
        {"/mnt/disk2", "/mnt/disk2"},
        {"/mnt/disk2/", "/mnt/disk2"},
        {"/mnt/disk2/Docs", "/mnt/disk2"},
        {"/mnt/disk22/Docs", "/"},
        {"/mnt/disk2/subway", "/mnt/disk2"},
        {"/mnt/disk2/sub/x", "/mnt/disk2/sub"},
        {"/mnt/disk2/sub/", "/mnt/disk2/sub"},
        {"/srv2", "/"},
    };
    for (const Case& c : cases) {
        const MountEntry* pMount = index.FindHolding(c.pszPath);
        ASSERT_NE(pMount, nullptr) << c.pszPath;
        EXPECT_EQ(pMount->sTarget, c.pszTarget) << c.pszPath;
    }
    // With no root in the table a path can lie outside every mount, so callers have to expect
    // null.
    EXPECT_EQ(MountIndex({Mount(2, 1, "/mnt")}).FindHolding("/srv"), nullptr);
}

TEST(MountTableTest, MountAtMatchesWholeTarget) {
    // Two entries share the target /x under different parents; the later one, 4, must be found.
    const MountIndex index(
        {Mount(1, 0, "/"), Mount(2, 1, "/mnt/disk2"), Mount(3, 1, "/x"), Mount(4, 2, "/x")});
    struct Case {
        const char* pszTarget;
        int nId; // 0: none
    };
    // Unlike FindHolding, this takes the text exactly, so "/mnt/disk2/" with its trailing slash
    // finds nothing.
    const std::vector<Case> cases{
        {"/mnt/disk2", 2}, {"/", 1}, {"/x", 4}, {"/mnt/disk", 0}, {"/mnt", 0}, {"/mnt/disk2/", 0},
    };
    for (const Case& c : cases) {
        const MountEntry* pMount = index.FindAt(c.pszTarget);
        // 0 can stand for "none" because the ids in this table start at 1.
        EXPECT_EQ(pMount != nullptr ? pMount->nId : 0, c.nId) << c.pszTarget;
    }
}

} // namespace
