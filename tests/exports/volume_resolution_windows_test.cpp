// Resolution of folder paths by the real Windows calls, with no driver and no scripting:
// the volume opens, its device call fails. Drive D is the prefix's extra drive that
// scripts/test-windows.sh adds.
#include "capture.h"
#include "kirvo_exports.h"
#include "platform.h"
#include "scripted_device.h"
#include "test_volume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kirvo::test {
namespace {

using Lines = std::vector<std::string>;

std::string VolumeLine(const std::string& drive) {
    return "VolumeName: \\\\.\\" + TestVolume::DeviceNameOf(drive);
}

// The trace up to and with the "PathName: " line: what resolution wrote.
Lines Resolution(const Lines& trace) {
    Lines lines;
    for (const std::string& line : trace) {
        lines.push_back(line);
        if (line.starts_with("PathName: ")) {
            break;
        }
    }
    return lines;
}

class WindowsResolutionTest : public testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories("C:\\Data"); }

    // AccessTest's trace for a path; no driver answers, so the code is 255.
    static Lines Resolve(const std::string& path) {
        int nResult = -1;
        const std::string trace =
            CaptureStdout([&] { nResult = Kirvo().AccessTest(Utf16(path).c_str()); });
        EXPECT_EQ(nResult, 255) << path;
        return SplitLines(trace);
    }
};

TEST_F(WindowsResolutionTest, PathsResolveToTheirVolumes) {
    struct Case {
        std::string path;
        Lines expected;
    };
    const Case cases[] = {
        {"C:\\Data",
         {"FullPathName: C:\\Data", "LongPathName: C:\\Data", "VolumePathName: C:\\",
          VolumeLine("C:\\"), "PathName: \\Data"}},
        {"C:\\Data\\",
         {"FullPathName: C:\\Data\\", "LongPathName: C:\\Data\\", "VolumePathName: C:\\",
          VolumeLine("C:\\"), "PathName: \\Data\\"}},
        {"C:\\Data\\..\\.\\Data",
         {"FullPathName: C:\\Data", "LongPathName: C:\\Data", "VolumePathName: C:\\",
          VolumeLine("C:\\"), "PathName: \\Data"}},
        {"C:\\KirvoMissing\\Reports",
         {"FullPathName: C:\\KirvoMissing\\Reports", "VolumePathName: C:\\", VolumeLine("C:\\"),
          "PathName: \\KirvoMissing\\Reports"}},
        {"C:\\",
         {"FullPathName: C:\\", "LongPathName: C:\\", "VolumePathName: C:\\", VolumeLine("C:\\"),
          "PathName: \\"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Resolution(Resolve(c.path)), c.expected) << c.path;
    }
}

TEST_F(WindowsResolutionTest, RelativePathStartsAtTheCurrentDirectory) {
    wchar_t szSaved[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, szSaved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
    const Lines trace = Resolve("Data");
    SetCurrentDirectoryW(szSaved);
    EXPECT_EQ(Resolution(trace),
              (Lines{"FullPathName: C:\\Data", "LongPathName: C:\\Data", "VolumePathName: C:\\",
                     VolumeLine("C:\\"), "PathName: \\Data"}));
}

// As the Windows C runtime writes wide text: U+0001 to U+00FF as the one byte of the same
// value, characters above U+00FF as UTF-8.
TEST_F(WindowsResolutionTest, PathLinesWriteLatinCharactersAsOneByte) {
    const std::wstring path = L"C:\\Caf\u00e9\u00ff\u0100\u20ac";
    int nResult = -1;
    const std::string trace = CaptureStdout([&] { nResult = Kirvo().AccessTest(path.c_str()); });
    EXPECT_EQ(nResult, 255);
    EXPECT_EQ(Resolution(SplitLines(trace)),
              (Lines{"FullPathName: C:\\Caf\xE9\xFF\xC4\x80\xE2\x82\xAC", "VolumePathName: C:\\",
                     VolumeLine("C:\\"), "PathName: \\Caf\xE9\xFF\xC4\x80\xE2\x82\xAC"}));
}

TEST_F(WindowsResolutionTest, RootOfAnotherDriveIsItsOwnVolume) {
    if (GetDriveTypeW(L"D:\\") == DRIVE_NO_ROOT_DIR) {
        GTEST_SKIP() << "no drive D: in this prefix; scripts/test-windows.sh adds one";
    }
    ASSERT_NE(TestVolume::DeviceNameOf("D:\\"), TestVolume::DeviceNameOf("C:\\"));
    EXPECT_EQ(Resolution(Resolve("D:\\")),
              (Lines{"FullPathName: D:\\", "LongPathName: D:\\", "VolumePathName: D:\\",
                     VolumeLine("D:\\"), "PathName: \\"}));
}

// The real volume's device does not know the request: the call fails after the dump. A
// scripted control device is there, so the volume's calls pass the patched imports.
TEST_F(WindowsResolutionTest, FolderCommandsWithoutADriverFailTheirCall) {
    const ScriptedDevice control("TORBIX");
    const PathString path = Utf16("C:\\Data");
    int nResult = -1;
    const std::string trace = CaptureStdout([&] { nResult = Kirvo().CoverFolder(path.c_str()); });
    EXPECT_EQ(nResult, 0);
    const Lines lines = SplitLines(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "---------   15:ZYNTag_FolderName  = \\Data");

    EXPECT_EQ(Resolve("C:\\Data"),
              (Lines{"FullPathName: C:\\Data", "LongPathName: C:\\Data", "VolumePathName: C:\\",
                     VolumeLine("C:\\"), "PathName: \\Data", "---------------------------------",
                     "---------   16:ZYNTag_LegacyHash  = <no key> : ",
                     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                     "00000000 FF000000                                 "
                     "....................................",
                     "---------   17:ZYNTag_NormalHash  = <no key> : ",
                     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                     "00000000 FF000000                                 "
                     "....................................",
                     "---------   18:ZYNTag_AccessHash  = <no key> : ",
                     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                     "00000000 FF000000                                 "
                     "....................................",
                     "---------   19:ZYNTag_UserBlob    size 0",
                     "---------   15:ZYNTag_FolderName  = \\Data"}));
    EXPECT_EQ(control.Opened(), 0);
}

} // namespace
} // namespace kirvo::test
