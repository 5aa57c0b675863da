// Resolution of folder paths to volumes on this machine's real mounts, seen through the
// trace of AccessTest with no device attached.
#include "capture.h"
#include "kirvo_exports.h"
#include "mount_sandbox.h"
#include "scripted_device.h"
#include "test_volume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace kirvo::test {
namespace {

using Lines = std::vector<std::string>;

// Two nested volumes: the scratch volume, and a second tmpfs mounted inside it on disk2, so a
// trace shows which of the two a path was resolved to. If the scratch volume reports a problem,
// SetUp skips and the test body does not run.
class VolumeResolutionTest : public testing::Test {
protected:
    void SetUp() override {
        if (!m_volume.Problem().empty()) {
            GTEST_SKIP() << m_volume.Problem();
        }
        std::filesystem::create_directories(m_volume.Root() + "/Data");
        std::filesystem::create_directories(m_volume.Root() + "/disk2");
        m_pInner = std::make_unique<TmpfsMount>(m_volume.Root() + "/disk2", "inner");
        ASSERT_TRUE(m_pInner->IsMounted()) << m_pInner->Error();
        // Docs is made only after the mount, so it lies in the inner volume; made earlier, it
        // would be hidden beneath the mount.
        std::filesystem::create_directories(m_volume.Root() + "/disk2/Docs");
    }

    // AccessTest's trace and result for a path given as UTF-16.
    Lines Resolve(const std::u16string& path, int nExpected = 253) const {
        int nResult = -1;
        const std::string trace =
            CaptureStdout([&] { nResult = Kirvo().AccessTest(path.c_str()); });
        EXPECT_EQ(nResult, nExpected);
        // Masking makes the lines comparable on any machine: the scratch root appears as <mnt> and
        // the volume's identifier as <guid>.
        return SplitLines(m_volume.Mask(trace));
    }

    Lines Resolve(const std::string& path) const { return Resolve(Utf16(path)); }

    TestVolume m_volume;
    // Declared after m_volume, so it is destroyed first, while the folder it is mounted on still
    // exists.
    std::unique_ptr<TmpfsMount> m_pInner;
};

TEST_F(VolumeResolutionTest, PathsResolveToTheirVolumes) {
    struct Case {
        std::string path; // "<mnt>" stands for the scratch volume
        Lines expected;
    };
    // VolumePathName ends in a separator and PathName is what follows the volume, with its leading
    // separator kept: <mnt>/disk2/Docs gives <mnt>/disk2/ and /Docs. <mnt>/disk2 is shorter than
    // its own volume path, so its PathName is empty. A folder that does not exist has no
    // LongPathName line, and its volume is that of the nearest existing parent.
    const Case cases[] = {
        {"<mnt>/Data",
         {"FullPathName: <mnt>/Data", "LongPathName: <mnt>/Data", "VolumePathName: <mnt>/",
          "VolumeName: \\\\.\\Volume{<guid>}", "PathName: /Data", "Unable to open volume."}},
        {"<mnt>/",
         {"FullPathName: <mnt>/", "LongPathName: <mnt>/", "VolumePathName: <mnt>/",
          "VolumeName: \\\\.\\Volume{<guid>}", "PathName: /", "Unable to open volume."}},
        {"<mnt>/disk2/Docs",
         {"FullPathName: <mnt>/disk2/Docs", "LongPathName: <mnt>/disk2/Docs",
          "VolumePathName: <mnt>/disk2/", "VolumeName: \\\\.\\Volume{<guid>}", "PathName: /Docs",
          "Unable to open volume."}},
        {"<mnt>/disk2",
         {"FullPathName: <mnt>/disk2", "LongPathName: <mnt>/disk2", "VolumePathName: <mnt>/disk2/",
          "VolumeName: \\\\.\\Volume{<guid>}", "PathName: ", "Unable to open volume."}},
        {"<mnt>/Data/",
         {"FullPathName: <mnt>/Data/", "LongPathName: <mnt>/Data/", "VolumePathName: <mnt>/",
          "VolumeName: \\\\.\\Volume{<guid>}", "PathName: /Data/", "Unable to open volume."}},
        {"<mnt>//disk2/./Docs/../Docs",
         {"FullPathName: <mnt>/disk2/Docs", "LongPathName: <mnt>/disk2/Docs",
          "VolumePathName: <mnt>/disk2/", "VolumeName: \\\\.\\Volume{<guid>}", "PathName: /Docs",
          "Unable to open volume."}},
        {"<mnt>/Missing/Reports",
         {"FullPathName: <mnt>/Missing/Reports", "VolumePathName: <mnt>/",
          "VolumeName: \\\\.\\Volume{<guid>}", "PathName: /Missing/Reports",
          "Unable to open volume."}},
        {"/kirvo-no-such-top-folder/Reports",
         {"FullPathName: /kirvo-no-such-top-folder/Reports", "VolumePathName: /",
          "VolumeName: \\\\.\\Volume{<guid>}", "PathName: /kirvo-no-such-top-folder/Reports",
          "Unable to open volume."}},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        // Only a leading <mnt>, five characters long, is replaced; the last case keeps its path
        // from the machine's root.
        if (path.rfind("<mnt>", 0) == 0) {
            path.replace(0, 5, m_volume.Root());
        }
        EXPECT_EQ(Resolve(path), c.expected) << c.path;
    }
}

TEST_F(VolumeResolutionTest, RelativePathJoinsTheCurrentDirectory) {
    // The current directory belongs to the whole process. It is put back before the comparison, so
    // that later tests and the removal of the mounts do not run from inside disk2.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(m_volume.Root() + "/disk2");
    const Lines trace = Resolve(std::string("Docs/../Docs"));
    std::filesystem::current_path(previous);
    EXPECT_EQ(trace, (Lines{"FullPathName: <mnt>/disk2/Docs", "LongPathName: <mnt>/disk2/Docs",
                            "VolumePathName: <mnt>/disk2/", "VolumeName: \\\\.\\Volume{<guid>}",
                            "PathName: /Docs", "Unable to open volume."}));
}

// The mount folder named without its separator reaches the inner volume with an empty name.
TEST_F(VolumeResolutionTest, MountFolderWithoutSeparatorSendsAnEmptyFolderName) {
    // Both volumes get a scripted device, so a request that went to the wrong one would be seen.
    // The inner name is asked for with the trailing separator, which the path under test lacks.
    ScriptedDevice inner(TestVolume::DeviceNameOf(m_volume.Root() + "/disk2/"));
    ScriptedDevice outer(m_volume.DeviceName());
    // One answer element: length 1 in two bytes, low byte first, then tag 0x26 and the value 2,
    // which is the result AccessTest is expected to return.
    inner.Answer({0, {0x01, 0x00, 0x26, 0x02}});
    EXPECT_EQ(Resolve(Utf16(m_volume.Root() + "/disk2"), 2).back(),
              "---------   15:ZYNTag_FolderName  = ");
    const auto requests = inner.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request ends with the folder name element: length 0, tag 0x15 and no text after it.
    const std::vector<std::uint8_t> tail(requests[0].input.end() - 3, requests[0].input.end());
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x00, 0x00, 0x15}));
    EXPECT_EQ(outer.Opened(), 0);
}

TEST_F(VolumeResolutionTest, PathOf259CharactersFitsAnd260DoNot) {
    const std::string prefix = m_volume.Root() + "/";
    // Keeps the unsigned subtraction below from wrapping. With a prefix of 20 characters, for
    // example, the name gets 239 and the whole path 259.
    ASSERT_LT(prefix.size(), 200u);
    const std::string name259(259 - prefix.size(), 'a');
    const Lines fits = Resolve(prefix + name259);
    // Five lines and not six, because the folder is never created and so has no LongPathName line;
    // PathName is therefore at index 3.
    ASSERT_EQ(fits.size(), 5u);
    EXPECT_EQ(fits[0], "FullPathName: <mnt>/" + name259);
    EXPECT_EQ(fits[3], "PathName: /" + name259);

    EXPECT_EQ(Resolve(prefix + name259 + "a"), Lines{"GetFullPathName() failed. Err=206"});
}

TEST_F(VolumeResolutionTest, TextThatIsNotUtf16FailsThePathStep) {
    // The valid part names an existing folder, so the failure can come only from the surrogate.
    // The trace stops at the first step, with the usual result 253.
    std::u16string path = Utf16(m_volume.Root() + "/Data/");
    path += char16_t{0xD800}; // a lone surrogate
    EXPECT_EQ(Resolve(path), Lines{"GetFullPathName() failed. Err=1113"});
}

TEST_F(VolumeResolutionTest, FileNameThatIsNotUtf8FailsThePathStep) {
    const auto previous = std::filesystem::current_path();
    // The byte 0xFF occurs in no UTF-8 text. The path passed in is a plain "x"; the failure comes
    // from the current directory it is joined to.
    const std::string badName = m_volume.Root() + "/bad-\xFF";
    std::filesystem::create_directories(badName);
    std::filesystem::current_path(badName);
    const Lines trace = Resolve(std::string("x"));
    std::filesystem::current_path(previous);
    EXPECT_EQ(trace, Lines{"GetFullPathName() failed. Err=1113"});
}

} // namespace
} // namespace kirvo::test
