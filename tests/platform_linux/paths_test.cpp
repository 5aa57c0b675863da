// Full and long path names.
#include "wide_text.h"

#include "platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

namespace {

using kirvo::test::Wide;

// What one call left behind: its return value, the buffer up to the first null, and the last
// error.
struct Result {
    DWORD nReturned;
    std::u16string sText;
    DWORD nError;
};

// The buffer is filled with '#', so a call that writes nothing is visible: no null is found, and
// sText is then all nBuffer marks.
Result FullPath(const std::u16string& sPath, DWORD nBuffer = 260) {
    std::u16string sBuffer(nBuffer, u'#');
    SetLastError(ERROR_SUCCESS);
    const DWORD nReturned = GetFullPathNameW(sPath.c_str(), nBuffer, sBuffer.data(), nullptr);
    // Read before the strings below are built, so that nothing else can change it in between.
    const DWORD nError = GetLastError();
    return {nReturned, sBuffer.substr(0, sBuffer.find(u'\0')), nError};
}

Result LongPath(const std::u16string& sPath, DWORD nBuffer = 260) {
    std::u16string sBuffer(nBuffer, u'#');
    SetLastError(ERROR_SUCCESS);
    // The buffer comes before its size here, the reverse of GetFullPathNameW.
    const DWORD nReturned = GetLongPathNameW(sPath.c_str(), sBuffer.data(), nBuffer);
    const DWORD nError = GetLastError();
    return {nReturned, sBuffer.substr(0, sBuffer.find(u'\0')), nError};
}

// Runs in <tmp>/c1/c2, with <tmp>/c1/c2/dir, <tmp>/c1/c2/file and a dangling link there.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The current directory belongs to the whole process, so it is saved here and put back in
        // TearDown for the tests that follow.
        m_sOldCwd = std::filesystem::current_path().string();
        std::string sTemplate =
            (std::filesystem::temp_directory_path() / "kirvo-cwd-XXXXXX").string();
        ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
        m_sRoot = sTemplate;
        m_sCwd = m_sRoot + "/c1/c2";
        std::filesystem::create_directories(m_sCwd + "/dir");
        const int nFd = open((m_sCwd + "/file").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(nFd, 0);
        close(nFd);
        ASSERT_EQ(symlink("nowhere", (m_sCwd + "/dangling").c_str()), 0);
        ASSERT_EQ(chdir(m_sCwd.c_str()), 0);
    }
    void TearDown() override {
        // Goes back first, so that the process is not left standing in a directory that is being
        // removed.
        EXPECT_EQ(chdir(m_sOldCwd.c_str()), 0);
        std::filesystem::remove_all(m_sRoot);
    }

    std::string m_sOldCwd;
    std::string m_sRoot;
    std::string m_sCwd;
};

TEST_F(PathsTest, FullPathResolvesDotsAndSeparatorsAsText) {
    struct Case {
        std::u16string sPath;
        std::u16string sExpected; // "<" stands for the test's temporary root
    };
    // Empty and "." components vanish and ".." drops the one before it, stopping at the root:
    // /a/./b//c/../d loses ".", the empty part and "c/..", which leaves /a/b/d. A trailing slash
    // is kept, but a final "." or ".." takes its slash along, so /a/b/. gives /a/b. Names such as
    // "..." or " b " are ordinary and stay as they are.
    const std::array cases{
        Case{u"/", u"/"},
        Case{u"//", u"/"},
        Case{u"/..", u"/"},
        Case{u"/../a", u"/a"},
        Case{u"/a/b/", u"/a/b/"},
        Case{u"/a/b/.", u"/a/b"},
        Case{u"/a/b/..", u"/a"},
        Case{u"/a/./b//c/../d", u"/a/b/d"},
        Case{u"/a/b/../../../", u"/"},
        Case{u"/a/.../ b ", u"/a/.../ b "},
        Case{u"/caf\u00e9/\U0001F600", u"/caf\u00e9/\U0001F600"},
        Case{u"a", u"</c1/c2/a"},
        Case{u"a/b/", u"</c1/c2/a/b/"},
        Case{u".", u"</c1/c2"},
        Case{u"./", u"</c1/c2/"},
        Case{u"..", u"</c1"},
        Case{u"../../x", u"</x"},
        Case{u"a//b/./../c", u"</c1/c2/a/c"},
        // Links are not followed: "dangling/.." is the directory holding the link.
        Case{u"dangling/..", u"</c1/c2"},
    };
    for (const Case& c : cases) {
        std::u16string sExpected = c.sExpected;
        // The root's name is random, so it can only be filled in at run time.
        if (sExpected.front() == u'<') {
            sExpected.replace(0, 1, Wide(m_sRoot));
        }
        const Result result = FullPath(c.sPath);
        EXPECT_EQ(result.sText, sExpected);
        // The length is in UTF-16 units without the terminator; the emoji counts as two.
        EXPECT_EQ(result.nReturned, sExpected.size());
    }
}

TEST_F(PathsTest, FullPathReturnsSizeNeededWhenBufferIsShort) {
    // 259 characters and the terminator fill a buffer of 260 exactly; one more character needs
    // 261. On success the result leaves the terminator out, on a short buffer it includes it.
    const std::u16string s259 = u"/" + std::u16string(258, u'x');
    const std::u16string s260 = u"/" + std::u16string(259, u'x');

    const Result fits = FullPath(s259, 260);
    EXPECT_EQ(fits.nReturned, 259u);
    EXPECT_EQ(fits.sText, s259);

    const Result tooLong = FullPath(s260, 260);
    EXPECT_EQ(tooLong.nReturned, 261u);
    EXPECT_EQ(tooLong.sText, std::u16string(260, u'#')); // nothing written

    // Size 0 with a null buffer just asks for the size: 4 characters plus the terminator.
    EXPECT_EQ(GetFullPathNameW(u"/a/b", 0, nullptr, nullptr), 5u);
}

TEST_F(PathsTest, FullPathPointsAtLastComponent) {
    std::array<WCHAR, 16> buffer{};
    LPWSTR pszFilePart = buffer.data();
    ASSERT_EQ(GetFullPathNameW(u"/a/bc", 16, buffer.data(), &pszFilePart), 5u);
    // "/a/" takes three units, so the last component starts at offset 3.
    EXPECT_EQ(pszFilePart, buffer.data() + 3);
    ASSERT_EQ(GetFullPathNameW(u"/a/bc/", 16, buffer.data(), &pszFilePart), 6u);
    // A path that ends in a separator has no last component, and the pointer from the call before
    // must be overwritten with null.
    EXPECT_EQ(pszFilePart, nullptr);
    ASSERT_EQ(GetFullPathNameW(u"/", 16, buffer.data(), &pszFilePart), 1u);
    EXPECT_EQ(pszFilePart, nullptr);
}

TEST_F(PathsTest, FullPathRejectsWhatItCannotNameExactly) {
    struct Case {
        std::u16string sPath;
        DWORD nError;
    };
    // Surrogates without their partner have no UTF-8 form, so the path is refused rather than
    // altered: a high one at the end, a low one before a slash, and one in a relative path.
    const std::array cases{
        Case{u"", ERROR_INVALID_NAME},
        Case{u"/a\xD800", ERROR_NO_UNICODE_TRANSLATION},
        Case{u"/\xDC00/b", ERROR_NO_UNICODE_TRANSLATION},
        Case{u"rel\xD83D", ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case& c : cases) {
        const Result result = FullPath(c.sPath);
        EXPECT_EQ(result.nReturned, 0u);
        EXPECT_EQ(result.nError, c.nError);
    }
    SetLastError(ERROR_SUCCESS);
    // A null path is a bad argument, while the empty one above is a bad name.
    EXPECT_EQ(GetFullPathNameW(nullptr, 260, nullptr, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PathsTest, FullPathRefusesCurrentDirectoryThatIsNotUtf8) {
    // The byte 0xFF never occurs in valid UTF-8, so this directory has no exact UTF-16 name.
    const std::string sBad = m_sCwd + "/bad\xff";
    ASSERT_EQ(mkdir(sBad.c_str(), 0755), 0);
    ASSERT_EQ(chdir(sBad.c_str()), 0);

    const Result relative = FullPath(u"x");
    EXPECT_EQ(relative.nReturned, 0u);
    EXPECT_EQ(relative.nError, ERROR_NO_UNICODE_TRANSLATION);
    // An absolute path does not depend on the current directory, so it still works here.
    EXPECT_EQ(FullPath(u"/x").sText, u"/x");
}

TEST_F(PathsTest, LongPathIsThePathItselfWhenItExists) {
    struct Case {
        std::u16string sPath;
        DWORD nReturned;
        DWORD nError;
    };
    // Relative to the current directory; the text comes back as given.
    const std::array cases{
        Case{u"dir", 3, ERROR_SUCCESS},
        Case{u"./dir/", 6, ERROR_SUCCESS},
        Case{u"dir/../file", 11, ERROR_SUCCESS},
        Case{u"dangling", 8, ERROR_SUCCESS},
        Case{u"missing", 0, ERROR_FILE_NOT_FOUND},
        Case{u"missing/deeper", 0, ERROR_FILE_NOT_FOUND},
        Case{u"file/", 0, ERROR_PATH_NOT_FOUND},
        Case{u"", 0, ERROR_PATH_NOT_FOUND},
        Case{u"dir\xD800", 0, ERROR_NO_UNICODE_TRANSLATION},
    };
    // "dir/../file" comes back with all 11 characters, since nothing is normalised as it is in
    // FullPath. "dangling" succeeds although its target is missing, because the link itself
    // exists.
    for (const Case& c : cases) {
        const Result result = LongPath(c.sPath);
        EXPECT_EQ(result.nReturned, c.nReturned);
        EXPECT_EQ(result.nError, c.nError);
        if (c.nReturned != 0) {
            EXPECT_EQ(result.sText, c.sPath);
        }
    }
    const std::u16string sAbsolute = Wide(m_sCwd) + u"/dir";
    EXPECT_EQ(LongPath(sAbsolute).sText, sAbsolute);
}

TEST_F(PathsTest, LongPathReturnsSizeNeededWhenBufferIsShort) {
    // "dir" needs 4 units with its terminator; at 3 the call returns that size and leaves the '#'
    // marks untouched.
    const Result tight = LongPath(u"dir", 3);
    EXPECT_EQ(tight.nReturned, 4u);
    EXPECT_EQ(tight.sText, u"###");
    EXPECT_EQ(LongPath(u"dir", 4).nReturned, 3u);
}

} // namespace
