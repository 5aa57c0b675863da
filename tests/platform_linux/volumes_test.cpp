// Volume paths and GUID names against real mounts, in a private mount namespace.
#include "mount_sandbox.h"
#include "wide_text.h"

#include "platform.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

KIRVO_USE_MOUNT_SANDBOX();

namespace {

using kirvo::test::ScratchVolume;
using kirvo::test::TmpfsMount;
using kirvo::test::Wide;

struct Result {
    BOOL bOk;
    std::u16string sText;
    DWORD nError;
};

Result VolumePath(const std::u16string& sPath, DWORD nBuffer = 260) {
    std::u16string sBuffer(nBuffer, u'#');
    SetLastError(ERROR_SUCCESS);
    const BOOL bOk = GetVolumePathNameW(sPath.c_str(), sBuffer.data(), nBuffer);
    const DWORD nError = GetLastError();
    return {bOk, sBuffer.substr(0, sBuffer.find(u'\0')), nError};
}

Result VolumeName(const std::u16string& sMountPoint, DWORD nBuffer = 260) {
    std::u16string sBuffer(nBuffer, u'#');
    SetLastError(ERROR_SUCCESS);
    const BOOL bOk =
        GetVolumeNameForVolumeMountPointW(sMountPoint.c_str(), sBuffer.data(), nBuffer);
    const DWORD nError = GetLastError();
    return {bOk, sBuffer.substr(0, sBuffer.find(u'\0')), nError};
}

// The steps of a resolution as the library takes them: the full path, its long form
// (which looks at the path) and the volume path of that.
Result ResolvedVolumePath(const std::u16string& sPath) {
    WCHAR szFull[260];
    WCHAR szLong[260];
    if (GetFullPathNameW(sPath.c_str(), 260, szFull, nullptr) == 0 ||
        GetLongPathNameW(szFull, szLong, 260) == 0) {
        return {FALSE, u"", GetLastError()};
    }
    return VolumePath(szLong);
}

bool MakeDir(const std::string& sDir) {
    return mkdir(sDir.c_str(), 0755) == 0;
}

// <mnt> a tmpfs with the folders disk2 (another tmpfs, holding Docs) and disk22.
class VolumesTest : public ::testing::Test {
protected:
    void SetUp() override {
        KIRVO_REQUIRE_MOUNT_SANDBOX();
        m_pVolume = std::make_unique<ScratchVolume>();
        ASSERT_TRUE(m_pVolume->IsMounted()) << m_pVolume->Error();
        m_sMnt = m_pVolume->Dir();
        ASSERT_TRUE(MakeDir(m_sMnt + "/disk2"));
        ASSERT_TRUE(MakeDir(m_sMnt + "/disk22"));
        m_pDisk2 = std::make_unique<TmpfsMount>(m_sMnt + "/disk2");
        ASSERT_TRUE(m_pDisk2->IsMounted()) << m_pDisk2->Error();
        ASSERT_TRUE(MakeDir(m_sMnt + "/disk2/Docs"));
    }
    void TearDown() override {
        m_pDisk2.reset();
        m_pVolume.reset();
    }

    std::unique_ptr<ScratchVolume> m_pVolume;
    std::unique_ptr<TmpfsMount> m_pDisk2;
    std::string m_sMnt;
};

TEST(VolumeRootTest, PathOutsideOtherMountsIsOnRoot) {
    for (const char16_t* pszPath : {u"/", u"/kirvo-no-such-dir/x/", u"/.."}) {
        const Result result = VolumePath(pszPath);
        EXPECT_TRUE(result.bOk);
        EXPECT_EQ(result.sText, u"/");
    }
}

TEST_F(VolumesTest, VolumePathIsLongestMountPointByComponents) {
    struct Case {
        const char* pszPath; // below <mnt>
        const char* pszVolume;
    };
    const std::vector<Case> cases{
        {"", "/"},
        {"/", "/"},
        {"/not/there", "/"},
        {"/disk2", "/disk2/"},
        {"/disk2/", "/disk2/"},
        {"/disk2/Docs", "/disk2/"},
        {"/disk2/Docs/missing/", "/disk2/"},
        {"/disk22/Docs", "/"},
        {"/disk2/../disk22", "/"},
        {"/disk22/../disk2/./Docs", "/disk2/"},
    };
    for (const Case& c : cases) {
        const Result result = VolumePath(Wide(m_sMnt + c.pszPath));
        EXPECT_TRUE(result.bOk) << c.pszPath;
        EXPECT_EQ(result.sText, Wide(m_sMnt + c.pszVolume)) << c.pszPath;
    }
}

TEST_F(VolumesTest, VolumePathFailsWholeWhenBufferIsShort) {
    const std::u16string sVolume = Wide(m_sMnt + "/disk2/");
    const auto nSize = static_cast<DWORD>(sVolume.size());
    const Result tight = VolumePath(sVolume + u"Docs", nSize);
    EXPECT_FALSE(tight.bOk);
    EXPECT_EQ(tight.nError, ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(tight.sText, std::u16string(nSize, u'#'));
    EXPECT_EQ(VolumePath(sVolume + u"Docs", nSize + 1).sText, sVolume);
}

TEST_F(VolumesTest, VolumeCallsRejectBadText) {
    const std::u16string sBad = Wide(m_sMnt) + u"/\xD800/";
    EXPECT_EQ(VolumePath(sBad).nError, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(VolumeName(sBad).nError, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(VolumePath(u"").nError, ERROR_INVALID_NAME);
}

// \\?\Volume{8-4-4-4-12 lower-case hex}\ .
bool IsVolumeNameForm(const std::u16string& sName) {
    const std::u16string sHead = u"\\\\?\\Volume{";
    if (sName.size() != sHead.size() + 36 + 2 || sName.compare(0, sHead.size(), sHead) != 0 ||
        sName.substr(sName.size() - 2) != u"}\\") {
        return false;
    }
    for (std::size_t i = 0; i < 36; ++i) {
        const char16_t c = sName[sHead.size() + i];
        const bool bDash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool bHex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        if (bDash ? c != u'-' : !bHex) {
            return false;
        }
    }
    return true;
}

TEST_F(VolumesTest, VolumeNameIsStableGuidPerMount) {
    const Result mnt = VolumeName(Wide(m_sMnt + "/"));
    const Result disk2 = VolumeName(Wide(m_sMnt + "/disk2/"));
    ASSERT_TRUE(mnt.bOk);
    ASSERT_TRUE(disk2.bOk);
    EXPECT_TRUE(IsVolumeNameForm(mnt.sText)) << std::string(mnt.sText.begin(), mnt.sText.end());
    EXPECT_TRUE(IsVolumeNameForm(disk2.sText));
    EXPECT_NE(mnt.sText, disk2.sText);
    EXPECT_EQ(VolumeName(Wide(m_sMnt + "/disk2/")).sText, disk2.sText);
    EXPECT_EQ(VolumeName(Wide(m_sMnt + "/disk22/../disk2/")).sText, disk2.sText);
}

TEST_F(VolumesTest, VolumeNameNeedsMountPointWithSeparator) {
    struct Case {
        const char* pszPath; // below <mnt>
        DWORD nError;
    };
    const std::vector<Case> cases{
        {"/disk22/", ERROR_NOT_A_REPARSE_POINT},
        {"/disk2/Docs/", ERROR_NOT_A_REPARSE_POINT},
        {"/missing/", ERROR_NOT_A_REPARSE_POINT},
        {"/disk2", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        const Result result = VolumeName(Wide(m_sMnt + c.pszPath));
        EXPECT_FALSE(result.bOk) << c.pszPath;
        EXPECT_EQ(result.nError, c.nError) << c.pszPath;
    }
    const std::u16string sDisk2 = Wide(m_sMnt + "/disk2/");
    const Result tight = VolumeName(sDisk2, 49); // the name has 49 characters
    EXPECT_FALSE(tight.bOk);
    EXPECT_EQ(tight.nError, ERROR_FILENAME_EXCED_RANGE);
    EXPECT_TRUE(VolumeName(sDisk2, 50).bOk);
}

TEST_F(VolumesTest, MountsHiddenByLaterMountsAreNotVolumes) {
    // <mnt>/a/b is mounted, then <mnt>/a mounted over: b's mount can no longer be reached.
    ASSERT_TRUE(MakeDir(m_sMnt + "/a"));
    const TmpfsMount a(m_sMnt + "/a");
    ASSERT_TRUE(a.IsMounted()) << a.Error();
    ASSERT_TRUE(MakeDir(m_sMnt + "/a/b"));
    const TmpfsMount b(m_sMnt + "/a/b");
    ASSERT_TRUE(b.IsMounted()) << b.Error();
    const std::u16string sBefore = VolumeName(Wide(m_sMnt + "/a/")).sText;
    const TmpfsMount over(m_sMnt + "/a", "over");
    ASSERT_TRUE(over.IsMounted()) << over.Error();

    EXPECT_EQ(VolumePath(Wide(m_sMnt + "/a/b/x")).sText, Wide(m_sMnt + "/a/"));
    EXPECT_EQ(VolumeName(Wide(m_sMnt + "/a/b/")).nError, ERROR_NOT_A_REPARSE_POINT);
    const Result after = VolumeName(Wide(m_sMnt + "/a/"));
    EXPECT_TRUE(after.bOk);
    EXPECT_NE(after.sText, sBefore); // the top one's, named by its own source
}

TEST_F(VolumesTest, MountsMadeAndRemovedBetweenCallsAreSeenAtOnce) {
    ASSERT_TRUE(MakeDir(m_sMnt + "/late"));
    const std::u16string sInside = Wide(m_sMnt + "/late/x");
    const std::u16string sLate = Wide(m_sMnt + "/late/");
    const std::u16string sRoot = Wide(m_sMnt + "/");
    EXPECT_EQ(VolumePath(sInside).sText, sRoot);
    EXPECT_EQ(VolumeName(sLate).nError, ERROR_NOT_A_REPARSE_POINT);

    auto pFirst = std::make_unique<TmpfsMount>(m_sMnt + "/late", "first");
    ASSERT_TRUE(pFirst->IsMounted()) << pFirst->Error();
    EXPECT_EQ(VolumePath(sInside).sText, sLate);
    const Result first = VolumeName(sLate);
    EXPECT_TRUE(first.bOk);

    pFirst.reset();
    EXPECT_EQ(VolumePath(sInside).sText, sRoot);
    EXPECT_EQ(VolumeName(sLate).nError, ERROR_NOT_A_REPARSE_POINT);

    // Another filesystem in the same place gets its own name, not the one found before.
    const TmpfsMount second(m_sMnt + "/late", "second");
    ASSERT_TRUE(second.IsMounted()) << second.Error();
    const Result secondName = VolumeName(sLate);
    EXPECT_TRUE(secondName.bOk);
    EXPECT_NE(secondName.sText, first.sText);
}

// A resolution's volume path and name come from one read of the table: the name lookup
// right after a volume path, of that mount point, is its answer; any other lookup, and
// the next one of the same mount point, reads the kernel's table again.
TEST_F(VolumesTest, NameRightAfterItsVolumePathComesFromTheSameRead) {
    ASSERT_TRUE(MakeDir(m_sMnt + "/late"));
    const std::u16string sInside = Wide(m_sMnt + "/late/x");
    const std::u16string sLate = Wide(m_sMnt + "/late/");
    auto pFirst = std::make_unique<TmpfsMount>(m_sMnt + "/late", "first");
    ASSERT_TRUE(pFirst->IsMounted()) << pFirst->Error();
    const Result firstName = VolumeName(sLate);
    ASSERT_TRUE(firstName.bOk);

    ASSERT_EQ(VolumePath(sInside).sText, sLate);
    const TmpfsMount second(m_sMnt + "/late", "second");
    ASSERT_TRUE(second.IsMounted()) << second.Error();
    EXPECT_EQ(VolumeName(sLate).sText, firstName.sText);
    const Result secondName = VolumeName(sLate);
    ASSERT_TRUE(secondName.bOk);
    EXPECT_NE(secondName.sText, firstName.sText);

    // Kept for the next name lookup alone, and answered only for its own mount point.
    ASSERT_EQ(VolumePath(sInside).sText, sLate);
    const TmpfsMount third(m_sMnt + "/late", "third");
    ASSERT_TRUE(third.IsMounted()) << third.Error();
    const Result disk2 = VolumeName(Wide(m_sMnt + "/disk2/"));
    ASSERT_TRUE(disk2.bOk);
    EXPECT_EQ(disk2.sText, VolumeName(Wide(m_sMnt + "/disk2/")).sText);
    const Result thirdName = VolumeName(sLate);
    ASSERT_TRUE(thirdName.bOk);
    EXPECT_NE(thirdName.sText, secondName.sText);
    EXPECT_NE(thirdName.sText, firstName.sText);
}

TEST_F(VolumesTest, ThreadInItsOwnNamespaceSeesOnlyItsOwnMounts) {
    ASSERT_TRUE(MakeDir(m_sMnt + "/theirs"));
    ASSERT_TRUE(MakeDir(m_sMnt + "/ours"));
    const std::u16string sTheirs = Wide(m_sMnt + "/theirs/x");
    const std::u16string sOurs = Wide(m_sMnt + "/ours/x");
    const std::u16string sRoot = Wide(m_sMnt + "/");
    EXPECT_EQ(VolumePath(sTheirs).sText, sRoot);

    // Turn by turn, so that each call follows one made in the other namespace.
    std::promise<void> theirTurnDone;
    std::promise<void> ourTurnDone;
    std::thread other([&] {
        const bool bOwn = unshare(CLONE_NEWNS) == 0;
        EXPECT_TRUE(bOwn) << std::strerror(errno);
        std::optional<TmpfsMount> theirs;
        if (bOwn) {
            theirs.emplace(m_sMnt + "/theirs");
            EXPECT_TRUE(theirs->IsMounted()) << theirs->Error();
        }
        EXPECT_EQ(VolumePath(sTheirs).sText, Wide(m_sMnt + "/theirs/"));
        theirTurnDone.set_value();
        ourTurnDone.get_future().wait();
        EXPECT_EQ(VolumePath(sOurs).sText, sRoot);
        EXPECT_EQ(VolumePath(sTheirs).sText, Wide(m_sMnt + "/theirs/"));
    });
    theirTurnDone.get_future().wait();
    EXPECT_EQ(VolumePath(sTheirs).sText, sRoot);
    const TmpfsMount ours(m_sMnt + "/ours");
    EXPECT_TRUE(ours.IsMounted()) << ours.Error();
    EXPECT_EQ(VolumePath(sOurs).sText, Wide(m_sMnt + "/ours/"));
    ourTurnDone.set_value();
    other.join();
    EXPECT_EQ(VolumePath(sTheirs).sText, sRoot);
}

// A thread that leaves the namespace of the kept table: the kernel reports its mount
// changes to nobody who polls the old table, and the path it looks at is on a mount of
// its new namespace, whose id the kept table does not list.
TEST_F(VolumesTest, ResolutionFollowsANamespaceChangedUnderTheProcess) {
    ASSERT_TRUE(MakeDir(m_sMnt + "/theirs"));
    ASSERT_TRUE(MakeDir(m_sMnt + "/theirs/x"));
    const std::u16string sPath = Wide(m_sMnt + "/theirs/x");
    const std::u16string sRoot = Wide(m_sMnt + "/");
    const std::u16string sTheirs = Wide(m_sMnt + "/theirs/");
    ASSERT_EQ(ResolvedVolumePath(sPath).sText, sRoot);

    std::thread([&] {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        // Before any mount of its own: every mount of the copy has a new id.
        EXPECT_EQ(ResolvedVolumePath(sPath).sText, sRoot);
        {
            const TmpfsMount theirs(m_sMnt + "/theirs");
            ASSERT_TRUE(theirs.IsMounted()) << theirs.Error();
            ASSERT_TRUE(MakeDir(m_sMnt + "/theirs/x"));
            EXPECT_EQ(ResolvedVolumePath(sPath).sText, sTheirs);
            EXPECT_EQ(ResolvedVolumePath(sPath).sText, sTheirs);
        }
        EXPECT_EQ(ResolvedVolumePath(sPath).sText, sRoot);
        const TmpfsMount again(m_sMnt + "/theirs");
        ASSERT_TRUE(again.IsMounted()) << again.Error();
        ASSERT_TRUE(MakeDir(m_sMnt + "/theirs/x"));
        EXPECT_EQ(ResolvedVolumePath(sPath).sText, sTheirs);
    }).join();
    EXPECT_EQ(ResolvedVolumePath(sPath).sText, sRoot);
    // And a mount here after that, reported to the table read anew for this namespace.
    const TmpfsMount ours(m_sMnt + "/theirs");
    ASSERT_TRUE(ours.IsMounted()) << ours.Error();
    ASSERT_TRUE(MakeDir(m_sMnt + "/theirs/x"));
    EXPECT_EQ(ResolvedVolumePath(sPath).sText, sTheirs);
}

TEST_F(VolumesTest, ChangesAreSeenAfterTheThreadThatReadTheTableEnds) {
    ASSERT_TRUE(MakeDir(m_sMnt + "/late"));
    const std::u16string sInside = Wide(m_sMnt + "/late/x");
    // A call from another namespace first, so that the next thread here reads anew.
    std::thread([&] {
        EXPECT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        EXPECT_TRUE(VolumePath(sInside).bOk);
    }).join();
    std::thread([&] { EXPECT_EQ(VolumePath(sInside).sText, Wide(m_sMnt + "/")); }).join();

    const TmpfsMount late(m_sMnt + "/late");
    ASSERT_TRUE(late.IsMounted()) << late.Error();
    EXPECT_EQ(VolumePath(sInside).sText, Wide(m_sMnt + "/late/"));
}

TEST_F(VolumesTest, ChildAfterForkSeesChangesItsParentSawFirst) {
    ASSERT_TRUE(MakeDir(m_sMnt + "/late"));
    const std::u16string sInside = Wide(m_sMnt + "/late/x");
    const std::u16string sLate = Wide(m_sMnt + "/late/");
    ASSERT_EQ(VolumePath(sInside).sText, Wide(m_sMnt + "/"));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t nChild = fork();
    ASSERT_GE(nChild, 0) << std::strerror(errno);
    if (nChild == 0) {
        close(pipeEnds[1]);
        char cGo = 0;
        const bool bSeen = read(pipeEnds[0], &cGo, 1) == 1 && VolumePath(sInside).sText == sLate;
        _exit(bSeen ? 0 : 1);
    }
    close(pipeEnds[0]);
    const TmpfsMount late(m_sMnt + "/late");
    EXPECT_TRUE(late.IsMounted()) << late.Error();
    // The kernel reports a change once per open file, which parent and child share.
    EXPECT_EQ(VolumePath(sInside).sText, sLate);
    EXPECT_EQ(write(pipeEnds[1], "!", 1), 1);
    close(pipeEnds[1]);
    int nStatus = 0;
    ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
}

TEST(VolumeGuidOnMountTest, TmpfsGuidComesFromSourceTypeAndMountPoint) {
    KIRVO_REQUIRE_MOUNT_SANDBOX();
    // A fixed mount point, on a tmpfs over /tmp that only this namespace sees.
    const TmpfsMount tmp("/tmp");
    ASSERT_TRUE(tmp.IsMounted()) << tmp.Error();
    ASSERT_TRUE(MakeDir("/tmp/kirvo"));
    const TmpfsMount volume("/tmp/kirvo", "kirvo-test");
    ASSERT_TRUE(volume.IsMounted()) << volume.Error();

    // The version 5 GUID of "src:kirvo-test\0tmpfs\0/tmp/kirvo".
    const Result result = VolumeName(u"/tmp/kirvo/");
    EXPECT_TRUE(result.bOk);
    EXPECT_EQ(result.sText, u"\\\\?\\Volume{f1743232-f249-5db7-af6b-2a095ff29a65}\\");
}

} // namespace
