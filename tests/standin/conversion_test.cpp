// Converting folders that hold files, on a real ext4 volume with encryption: what the
// copy keeps, what it refuses, and that a kill at any point leaves the old tree or the
// new one whole, with nothing else behind, once recovery has run.
#include "conversion/conversion.h"
#include "conversion/tree_copy.h"
#include "fscrypt/folder_key.h"
#include "conversion/writer_probe.h"
#include "ext4_volume.h"
#include "mount_sandbox.h"
#include "tree_manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

// Calls Convert and RecoverConversion directly, without a daemon, and compares the folder's
// manifest before and after. The conversion calls a PausePoint with the name of each step it
// reaches, and through that hook the tests write files, swap folders, fill the volume, cancel or
// kill the process at an exact step. A journal lies in the state directory while a conversion is
// under way; after a kill, ListJournals reads it and RecoverConversion brings the folder back to
// one whole tree. ConversionTest holds the volume, the key and the state directory, and Request
// and Run build the usual call from them.
KIRVO_USE_MOUNT_SANDBOX();

namespace {

using namespace torbixd;
using namespace kirvo::status;
using kirvo::test::Ext4Volume;

namespace {

// The kernel's encryption as the engine's target, with the test's own policy call and no
// blob of the back end's.
class PolicyTarget final : public ConversionTarget {
public:
    PolicyTarget(Operation operation, std::optional<kirvo::test::KeyIdentifier> key)
        : m_operation(operation), m_key(key) {}
    const char* Engine() const override { return "fscrypt"; }
    Result<void> CheckSource(int nSource) override {
        return m_operation == Operation::Uncover ? CheckFolderKeyPresent(nSource) : Result<void>();
    }
    Result<void> PrepareSibling(int nSibling) override {
        if (m_operation == Operation::Cover && m_key && !kirvo::test::SetPolicy(nSibling, *m_key)) {
            return ErrnoRefusal(errno, "setting the policy");
        }
        return {};
    }
    Result<void> OpenCopy(int nOld, int nNew) override { return torbixd::OpenCopy(nOld, nNew, {}); }

private:
    Operation m_operation;
    std::optional<kirvo::test::KeyIdentifier> m_key;
};

} // namespace
using kirvo::test::IsEncrypted;
using kirvo::test::KeyIdentifier;
using kirvo::test::Names;
using kirvo::test::TreeManifest;

// Searched for in the raw image, and repeated to fill the large files further down, so that even a
// single block left behind would give it away.
const std::string kMarker = "KIRVO-PLAINTEXT-MARKER-5e0b19c7d2";

void WriteFile(const std::string& sPath, const std::string& sText) {
    std::ofstream(sPath, std::ios::binary) << sText;
}

void SetTimes(const std::string& sPath, long nSeconds) {
    // The access time comes first and lies 7 seconds before the modification time. Both have odd
    // nanoseconds, so a copy that rounds times or swaps the two is noticed. AT_SYMLINK_NOFOLLOW
    // sets the times of a link itself, not of its target.
    const timespec times[2] = {{nSeconds, 123456789}, {nSeconds + 7, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, sPath.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << sPath;
}

// The command goes through a shell, so callers put paths in single quotes; some folder names used
// here contain blanks.
void Shell(const std::string& sCommand) {
    ASSERT_EQ(std::system(sCommand.c_str()), 0) << sCommand;
}

// Bytes that do not repeat, so that a misplaced block is seen.
void WriteLargeFile(const std::string& sPath, std::size_t nMiB) {
    std::ofstream file(sPath, std::ios::binary);
    // 131072 words of 8 bytes are 1 MiB, so each turn of the outer loop writes 1 MiB. The state
    // carries over from block to block, which makes every MiB different while the content is the
    // same on every run.
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t nState = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i < nMiB; ++i) {
        for (auto& nWord : block) {
            // A xorshift step. The state must not be zero, since zero would stay zero forever.
            nState ^= nState << 13;
            nState ^= nState >> 7;
            nState ^= nState << 17;
            nWord = nState;
        }
        file.write(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
}

void WriteSparseFile(const std::string& sPath) {
    const int nFd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(nFd, 0);
    // Two blocks of data, at 0 and at 10 MiB, in a file that ends at 20 MiB. The rest are holes
    // that read as zeros.
    const std::string block(4096, 's');
    ASSERT_EQ(pwrite(nFd, block.data(), block.size(), 0), 4096);
    ASSERT_EQ(pwrite(nFd, block.data(), block.size(), 10 << 20), 4096);
    ASSERT_EQ(ftruncate(nFd, 20 << 20), 0); // a hole at the end too
    close(nFd);
}

// Every kind of entry a copy keeps; with bLarge a 100 MiB file too.
void BuildTree(const std::string& sTop, bool bLarge) {
    namespace fs = std::filesystem;
    fs::create_directories(sTop + "/sub/deeper/deepest");
    fs::create_directory(sTop + "/empty");
    WriteFile(sTop + "/plain.txt", kMarker + " in a small file\n");
    WriteFile(sTop + "/empty.txt", "");
    WriteSparseFile(sTop + "/sparse.bin");
    if (bLarge) {
        WriteLargeFile(sTop + "/large.bin", 100);
    }
    WriteFile(sTop + "/hard-a", "two names, one file: " + kMarker + "\n");
    // The second name lies in another folder, so a copy has to remember files it has already met
    // across the whole tree to link them again.
    ASSERT_EQ(link((sTop + "/hard-a").c_str(), (sTop + "/sub/hard-b").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (sTop + "/link-outside").c_str()), 0);
    ASSERT_EQ(symlink("plain.txt", (sTop + "/link-inside").c_str()), 0);
    ASSERT_EQ(symlink("no/such/target", (sTop + "/sub/link-dangling").c_str()), 0);
    WriteFile(sTop + "/" + std::string(255, 'n'), "a name of 255 bytes\n");
    std::string sLongUtf8;
    // Three bytes are added as long as they still fit: 85 characters make exactly 255 bytes, the
    // longest name ext4 takes.
    while (sLongUtf8.size() + 3 <= 255) {
        sLongUtf8 += "\xE6\x97\xA5"; // 日, three bytes each
    }
    fs::create_directory(sTop + "/" + sLongUtf8);
    // The last literal is split after \x9F because the letter e that follows is a hexadecimal
    // digit and would otherwise be read as part of the escape.
    WriteFile(sTop + "/" + sLongUtf8 +
                  "/Gr\xC3\xBC\xC3\x9F"
                  "e \xC3\xB1.txt",
              "non-ASCII\n");
    ASSERT_EQ(mkfifo((sTop + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mknod((sTop + "/char-device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((sTop + "/sub/block-device").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
    WriteFile(sTop + "/setid", "#!/bin/sh\n");
    // The owner is set before the mode, because a change of owner clears the set-user-ID and
    // set-group-ID bits of an executable; the other way round 06755 would end up as 0755.
    ASSERT_EQ(chown((sTop + "/setid").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod((sTop + "/setid").c_str(), 06755), 0);
    ASSERT_EQ(lchown((sTop + "/link-outside").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chown((sTop + "/sub").c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod((sTop + "/sub").c_str(), 0750), 0);
    const std::string sValue = "comment \x01\x02";
    ASSERT_EQ(
        setxattr((sTop + "/plain.txt").c_str(), "user.comment", sValue.data(), sValue.size(), 0),
        0);
    // An attribute that exists with an empty value is not the same as a missing one, and a copy
    // has to keep that difference.
    ASSERT_EQ(setxattr((sTop + "/plain.txt").c_str(), "user.empty", "", 0, 0), 0);
    ASSERT_EQ(setxattr((sTop + "/sub").c_str(), "trusted.kept", "t", 1, 0), 0);
    // A fifo takes no attributes of the user namespace, which Linux allows on regular files and
    // directories only, so the trusted namespace is used here.
    ASSERT_EQ(setxattr((sTop + "/fifo").c_str(), "trusted.on-a-fifo", "f", 1, 0), 0);
    Shell("setfacl -m u:1234:rw-,g:5678:r-- '" + sTop + "/hard-a'");
    // A default ACL passes to entries created later. It is set after deepest exists, so it stays
    // on this one folder and the copy must not let it spread to deepest.
    Shell("setfacl -d -m u:1234:rwx '" + sTop + "/sub/deeper'");
    // Times last, folders after what is in them.
    long nSeconds = 1500000000;
    // The empty string at the end is the top folder. Every path gets its own second, from
    // 1500001000 for plain.txt to 1500016000 for the top, so times given to the wrong entry show
    // up.
    for (const char* pszPath :
         {"/plain.txt", "/empty.txt", "/sparse.bin", "/hard-a", "/link-outside", "/link-inside",
          "/sub/link-dangling", "/fifo", "/char-device", "/sub/block-device", "/setid",
          "/sub/deeper/deepest", "/sub/deeper", "/sub", "/empty", ""}) {
        SetTimes(sTop + pszPath, nSeconds += 1000);
    }
}

// Opens the file below nDir, appends the text and closes it again.
bool AppendTo(int nDir, const char* pszName, const std::string& sText) {
    // Opened below a directory descriptor, not by a full path: after a swap this still reaches the
    // old folder, although its name now leads to the copy.
    const int nFd = openat(nDir, pszName, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (nFd < 0) {
        return false;
    }
    const bool bWritten =
        write(nFd, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
    // close comes first in the expression, so the descriptor is released even if the write fell
    // short, and an error that only shows at closing counts too.
    return close(nFd) == 0 && bWritten;
}

// A process of its own that holds a file open, writing nothing, until it is let go.
class HeldOpen {
public:
    // Returns after the child has tried to open the file, so the caller need not wait for it. One
    // byte through the ready pipe says whether the open worked; if a pipe or the fork fails,
    // Opened stays false.
    HeldOpen(int nDir, const std::string& sName, int nFlags) {
        int ready[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(m_release, O_CLOEXEC) != 0) {
            return;
        }
        m_nChild = fork();
        if (m_nChild == 0) {
            const char cOpened = openat(nDir, sName.c_str(), nFlags) >= 0 ? 1 : 0;
            char cAny = 0;
            if (write(ready[1], &cOpened, 1) == 1) {
                // The child gives up its own copy of the release pipe's write end. With it open,
                // the read below would never see the end of the pipe and LetGo would wait forever.
                close(m_release[1]);
                // Nothing is ever sent through this pipe; the read returns 0 when the parent
                // closes its end. A signal may interrupt it, and then it starts again.
                while (read(m_release[0], &cAny, 1) < 0 && errno == EINTR) {
                }
            }
            _exit(0);
        }
        // Without this close the read below would hang if the child died before reporting, because
        // the parent itself would keep the pipe open.
        close(ready[1]);
        char cOpened = 0;
        m_bOpened = m_nChild > 0 && read(ready[0], &cOpened, 1) == 1 && cOpened == 1;
        close(ready[0]);
    }
    ~HeldOpen() { LetGo(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool Opened() const { return m_bOpened; }
    // The file is closed once this returns.
    void LetGo() {
        // Closing the write end lets the child's read return, and waiting for the child makes sure
        // the kernel has closed its files. The members are reset, so the destructor may call this
        // again after an explicit call.
        for (int& nFd : m_release) {
            if (nFd >= 0) {
                close(nFd);
                nFd = -1;
            }
        }
        if (m_nChild > 0) {
            waitpid(m_nChild, nullptr, 0);
            m_nChild = -1;
        }
    }

private:
    int m_release[2] = {-1, -1};
    pid_t m_nChild = -1;
    bool m_bOpened = false;
};

class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        KIRVO_REQUIRE_EXT4(m_volume);
        m_sTop = m_volume.Dir() + "/data";
        // Beside the mount point and not on the volume, so that a journal is not mistaken for a
        // leftover next to the folder.
        m_sState = m_volume.Dir() + "/../state";
        std::filesystem::create_directory(m_sTop);
        std::filesystem::create_directory(m_sState);
        m_nState = open(m_sState.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_nState, 0);
        const auto id = m_volume.AddKey(1);
        ASSERT_TRUE(id) << "adding a test key: " << std::strerror(errno);
        m_key = *id;
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, so the descriptor may not have been opened
        // yet.
        if (m_nState >= 0) {
            close(m_nState);
        }
    }

    ConversionRequest Request(Operation operation) const {
        ConversionRequest request;
        request.nVolumeRoot = m_volume.Root();
        request.sVolume = "Volume{00000000-0000-0000-0000-000000000001}";
        request.sFolder = "/data";
        request.operation = operation;
        return request;
    }

    Result<void> ConvertFolder(const ConversionRequest& request, Progress& progress,
                               const PausePoint& pause, const ConversionLog& log) {
        return ConvertFolder(request, progress, pause, log, m_key);
    }
    Result<void> ConvertFolder(const ConversionRequest& request, Progress& progress,
                               const PausePoint& pause, const ConversionLog& log,
                               const kirvo::test::KeyIdentifier& key) {
        PolicyTarget target(request.operation, key);
        return Convert(request, target, m_nState, progress, pause, log);
    }
    MessageResult<void> Recover(const Journal& journal, const PausePoint& pause) {
        PolicyTarget target(journal.operation, std::nullopt);
        return RecoverConversion(journal, target, m_volume.Root(), m_nState, pause);
    }

    Result<void> Run(Operation operation, const PausePoint& pause = {}) {
        Progress progress;
        return ConvertFolder(Request(operation), progress, pause,
                             [this](const std::string& sLine) { m_log += sLine + "\n"; });
    }

    // Nothing but the folder (and ext4's lost+found) on the volume, and no journal.
    void ExpectNothingLeft() {
        // The whole set of names is compared, so a sibling left under any name fails, not just one
        // with the expected prefix.
        EXPECT_EQ(Names(m_volume.Dir()), (std::set<std::string>{"data", "lost+found"}));
        EXPECT_TRUE(Names(m_sState).empty());
    }

    Ext4Volume m_volume{512};
    std::string m_sTop;
    std::string m_sState;
    int m_nState = -1;
    KeyIdentifier m_key{};
    std::string m_log;
};

// The checks keep a sum of the entries, not the entries: it must not hang on their order,
// and must move with every field compared, with a path, and with an entry moved to
// another's path.
TEST(EntryDigest, OneSumForTheSameEntriesInAnyOrderAndAnotherForAnyChange) {
    Stamp a;
    a.nIno = 12;
    a.nMode = S_IFREG | 0644;
    a.nLinks = 1;
    a.nSize = 4096;
    a.nMtimeSec = 1700000000;
    a.nMtimeNsec = 5;
    a.nCtimeSec = 1700000001;
    a.nCtimeNsec = 6;
    Stamp b = a;
    b.nIno = 13;
    const auto sum = [](const std::vector<std::pair<std::string, Stamp>>& entries) {
        EntryDigest digest;
        for (const auto& [sPath, stamp] : entries) {
            digest.Add(sPath, stamp);
        }
        return digest;
    };
    const EntryDigest original = sum({{"x/a", a}, {"x/b", b}});
    EXPECT_EQ(sum({{"x/b", b}, {"x/a", a}}), original);
    EntryDigest halves = sum({{"x/a", a}});
    halves.Add(sum({{"x/b", b}}));
    EXPECT_EQ(halves, original);

    const std::vector<std::pair<const char*, std::function<void(Stamp&)>>> changes = {
        {"inode", [](Stamp& s) { ++s.nIno; }},      {"mode", [](Stamp& s) { s.nMode ^= 0100; }},
        {"links", [](Stamp& s) { ++s.nLinks; }},    {"size", [](Stamp& s) { ++s.nSize; }},
        {"mtime", [](Stamp& s) { ++s.nMtimeSec; }}, {"mtime ns", [](Stamp& s) { ++s.nMtimeNsec; }},
        {"ctime", [](Stamp& s) { ++s.nCtimeSec; }}, {"ctime ns", [](Stamp& s) { ++s.nCtimeNsec; }},
    };
    for (const auto& [pszField, change] : changes) {
        Stamp changed = a;
        change(changed);
        EXPECT_NE(sum({{"x/a", changed}, {"x/b", b}}), original) << pszField;
    }
    // The blocks in use move with nothing written.
    Stamp allocated = a;
    allocated.nAllocated += 4096;
    EXPECT_EQ(sum({{"x/a", allocated}, {"x/b", b}}), original);
    EXPECT_NE(sum({{"x/c", a}, {"x/b", b}}), original) << "renamed";
    EXPECT_NE(sum({{"x/a", b}, {"x/b", a}}), original) << "swapped";
    EXPECT_NE(sum({{"x/a", a}}), original) << "removed";
}

TEST_F(ConversionTest, CoverAndUncoverKeepEveryEntryAndByte) {
    BuildTree(m_sTop, true);
    const std::string sBefore = TreeManifest(m_sTop);
    ASSERT_TRUE(m_volume.ImageContains(kMarker)) << "the probe of the raw image sees plaintext";

    Progress progress;
    std::vector<std::uint64_t> seen;
    const PausePoint watch = [&](const char*) { seen.push_back(progress.nEntriesDone); };
    const auto converted = ConvertFolder(Request(Operation::Cover), progress, watch, {});
    ASSERT_TRUE(converted) << converted.error().sWhy;
    EXPECT_TRUE(IsEncrypted(m_sTop));
    EXPECT_EQ(TreeManifest(m_sTop), sBefore);
    ExpectNothingLeft();
    EXPECT_FALSE(m_volume.ImageContains(kMarker));
    EXPECT_EQ(progress.phase, Phase::Done);
    EXPECT_EQ(progress.nEntriesDone, progress.nEntriesTotal);
    EXPECT_EQ(progress.nBytesDone, progress.nBytesTotal);
    EXPECT_GT(progress.nBytesTotal, 120u << 20); // 100 MiB and the sparse file's 20
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    const auto back = Run(Operation::Uncover);
    ASSERT_TRUE(back) << back.error().sWhy;
    EXPECT_FALSE(IsEncrypted(m_sTop));
    EXPECT_EQ(TreeManifest(m_sTop), sBefore);
    ExpectNothingLeft();
}

// A large file is overwritten in parts past the page cache, and what ends inside a block
// through it: every byte is zeros on the disk before the file goes, the last ones too.
TEST_F(ConversionTest, LargeFilesAreOverwrittenToTheirLastByte) {
    struct Case {
        const char* pszName;
        std::size_t nSize;
    };
    // With blocks of 4096 bytes the first file ends on a block boundary, the second has 1000 bytes
    // in its last block and the third a single byte.
    const Case cases[] = {
        {"whole-blocks.bin", std::size_t(24) << 20},
        {"ends-in-a-block.bin", (std::size_t(9) << 20) + 1000},
        {"one-byte-past-a-part.bin", (std::size_t(16) << 20) + 1},
    };
    const std::string sTail = "KIRVO-TAIL-MARKER-91c4e07a";
    for (const Case& c : cases) {
        std::string bytes;
        while (bytes.size() < c.nSize) {
            bytes += kMarker;
        }
        bytes.resize(c.nSize);
        // The tail marker goes in only where the last block can hold all 26 bytes of it. The
        // remainders are 0, 1000 and 1, so only ends-in-a-block.bin gets it, at its very end.
        if (c.nSize % 4096 >= sTail.size()) {
            bytes.replace(c.nSize - sTail.size(), sTail.size(), sTail);
        }
        WriteFile(m_sTop + "/" + c.pszName, bytes);
    }
    const std::string sBefore = TreeManifest(m_sTop);
    ASSERT_TRUE(m_volume.ImageContains(sTail)) << "the probe of the raw image sees the end";

    const auto converted = Run(Operation::Cover);
    ASSERT_TRUE(converted) << converted.error().sWhy;
    EXPECT_EQ(TreeManifest(m_sTop), sBefore);
    ExpectNothingLeft();
    EXPECT_FALSE(m_volume.ImageContains(kMarker));
    EXPECT_FALSE(m_volume.ImageContains(sTail));
}

TEST_F(ConversionTest, WhatCannotBeCarriedIsRefusedAndNothingChanges) {
    struct Case {
        const char* pszName;
        std::function<void(const std::string& sTop, const std::string& sVolume)> plant;
        std::uint32_t nError;
    };
    const Case cases[] = {
        {"socket",
         [](const std::string& sTop, const std::string&) {
             const int nFd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string sPath = sTop + "/sub/socket";
             std::strncpy(address.sun_path, sPath.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(nFd);
         },
         ERROR_CANT_ACCESS_FILE},
        {"hard link to a file outside",
         [](const std::string& sTop, const std::string& sVolume) {
             WriteFile(sVolume + "/outside", "x");
             ASSERT_EQ(link((sVolume + "/outside").c_str(), (sTop + "/inside").c_str()), 0);
         },
         ERROR_TOO_MANY_LINKS},
        {"mount point inside",
         [](const std::string& sTop, const std::string&) {
             std::filesystem::create_directory(sTop + "/mounted");
             ASSERT_EQ(mount("tmpfs", (sTop + "/mounted").c_str(), "tmpfs", 0, "size=1m"), 0);
         },
         ERROR_NOT_SAME_DEVICE},
    };
    BuildTree(m_sTop, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string sTop = m_volume.Dir() + "/" + c.pszName;
        Shell("cp -a '" + m_sTop + "' '" + sTop + "'");
        c.plant(sTop, m_volume.Dir());
        const std::string sBefore = TreeManifest(sTop);
        auto request = Request(Operation::Cover);
        request.sFolder = std::string("/") + c.pszName;
        Progress progress;
        const auto converted = ConvertFolder(request, progress, {}, {});
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().nError, c.nError) << converted.error().sWhy;
        EXPECT_EQ(TreeManifest(sTop), sBefore);
        EXPECT_FALSE(IsEncrypted(sTop));
        EXPECT_TRUE(Names(m_sState).empty());
        for (const std::string& sName : Names(m_volume.Dir())) {
            EXPECT_EQ(sName.find(".torbixd"), std::string::npos) << sName;
        }
        umount2((sTop + "/mounted").c_str(), MNT_DETACH);
    }
}

TEST_F(ConversionTest, FolderThatIsAMountPointOrTheRootIsRefused) {
    std::filesystem::create_directory(m_sTop + "/mounted");
    ASSERT_EQ(mount("tmpfs", (m_sTop + "/mounted").c_str(), "tmpfs", 0, "size=1m"), 0);
    WriteFile(m_sTop + "/mounted/file", "x");
    auto request = Request(Operation::Cover);
    request.sFolder = "/data/mounted";
    Progress progress;
    const auto mounted = ConvertFolder(request, progress, {}, {});
    umount2((m_sTop + "/mounted").c_str(), MNT_DETACH);
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().nError, ERROR_NOT_SAME_DEVICE) << mounted.error().sWhy;

    request.sFolder = "/";
    const auto root = ConvertFolder(request, progress, {}, {});
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().nError, ERROR_NOT_SUPPORTED) << root.error().sWhy;
}

TEST_F(ConversionTest, UncoverWithoutTheKeyIsRefusedAndNothingChanges) {
    BuildTree(m_sTop, false);
    const std::string sBefore = TreeManifest(m_sTop);
    ASSERT_TRUE(Run(Operation::Cover));
    ASSERT_TRUE(m_volume.RemoveKey(m_key));
    const auto converted = Run(Operation::Uncover);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().nError, ERROR_NOT_FOUND) << converted.error().sWhy;
    // The names and contents of a covered folder can be read only with the key, so it goes back in
    // before the manifest is taken. The same number gives the same key again.
    ASSERT_TRUE(m_volume.AddKey(1));
    EXPECT_TRUE(IsEncrypted(m_sTop));
    EXPECT_EQ(TreeManifest(m_sTop), sBefore);
    ExpectNothingLeft();
}

TEST_F(ConversionTest, FileWrittenDuringTheConversionIsFoundAndKept) {
    // A writer that opens its file through the old folder, held from the start, when the
    // conversion reaches a point, writes and closes it again: not open when it is probed,
    // the write is found by the stamps.
    const char* const points[] = {"entry-copied", "copy-flushed", "exchanged"};
    // One point while entries are copied, one when the copy is complete but not yet in place, and
    // one just after the exchange, where the swap itself has to be taken back.
    for (const char* pszPoint : points) {
        SCOPED_TRACE(pszPoint);
        std::filesystem::remove_all(m_sTop);
        std::filesystem::create_directory(m_sTop);
        WriteFile(m_sTop + "/a-first.txt", "before\n");
        WriteFile(m_sTop + "/b-second.txt", "other\n");
        // Opened before the conversion, so it keeps naming the old folder after the exchange has
        // put the copy under the path.
        const int nFolder = open(m_sTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(nFolder, 0);
        bool bWritten = false;
        const auto converted = Run(Operation::Cover, [&](const char* pszAt) {
            // A point such as entry-copied comes once for every entry, so the flag limits the
            // write to the first time. It also proves below that the point was reached at all.
            if (!bWritten && std::string_view(pszAt) == pszPoint) {
                bWritten = AppendTo(nFolder, "a-first.txt", "after\n");
            }
        });
        close(nFolder);
        ASSERT_TRUE(bWritten);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().nError, ERROR_SHARING_VIOLATION) << converted.error().sWhy;
        EXPECT_FALSE(IsEncrypted(m_sTop));
        std::ifstream file(m_sTop + "/a-first.txt");
        // The refused conversion must not lose the late write: the folder under the name is the
        // old one, with both lines in the file.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "before\nafter\n");
        ExpectNothingLeft();
    }
}

// Whoever may write the folder's parent may move the copy aside before the swap and put a
// folder of their own under its name: that folder must never be swapped in and the
// conversion reported done.
TEST_F(ConversionTest, AFolderPutInPlaceOfTheCopyIsNeverSwappedIn) {
    for (const Operation operation : {Operation::Cover, Operation::Uncover}) {
        SCOPED_TRACE(operation == Operation::Cover ? "cover" : "uncover");
        WriteFile(m_sTop + "/a.txt", "the folder's own\n");
        const std::string sBefore = TreeManifest(m_sTop);
        const std::string sMine = m_volume.Dir() + "/mine";
        std::filesystem::create_directory(sMine);
        WriteFile(sMine + "/planted", "the attacker's\n");
        const auto converted = Run(operation, [&](const char* pszAt) {
            // At this point the copy is complete and on the disk but still under its sibling name,
            // the last moment before it is exchanged with the folder.
            if (std::string_view(pszAt) != "copy-flushed") {
                return;
            }
            for (const auto& entry : std::filesystem::directory_iterator(m_volume.Dir())) {
                const std::string sName = entry.path().filename().string();
                if (sName.rfind(".torbixd-conversion-", 0) == 0) {
                    // The real copy moves aside first, which frees its name for the planted
                    // folder. The function returns at once, as the directory being listed has just
                    // been changed.
                    std::filesystem::rename(entry.path(), m_volume.Dir() + "/moved-aside");
                    std::filesystem::rename(sMine, entry.path());
                    return;
                }
            }
        });
        EXPECT_FALSE(converted) << "the conversion was reported done";
        EXPECT_FALSE(std::filesystem::exists(m_sTop + "/planted"))
            << "the attacker's folder was swapped in";
        EXPECT_EQ(TreeManifest(m_sTop), sBefore);
        // The copy is gone from where it was moved; only the attacker's folder is left, under
        // the sibling's name, as it was; no journal is kept.
        std::string sPlanted;
        // At most one name besides data and lost+found may remain, and it must be the planted
        // folder with its one file. It is then removed, so that the next round starts without it.
        for (const auto& entry : std::filesystem::directory_iterator(m_volume.Dir())) {
            const std::string sName = entry.path().filename().string();
            if (sName != "data" && sName != "lost+found") {
                EXPECT_TRUE(sPlanted.empty()) << "also left: " << sName;
                sPlanted = entry.path();
            }
        }
        EXPECT_EQ(Names(sPlanted), std::set<std::string>{"planted"}) << sPlanted;
        EXPECT_TRUE(Names(m_sState).empty());
        std::filesystem::remove_all(sPlanted);
        if (operation == Operation::Cover && converted) {
            break; // the folder is no longer the one an uncover would start from
        }
        // The round above was refused, so the folder is still uncovered. This run has no hook and
        // covers it, which gives the uncover round its starting state.
        if (operation == Operation::Cover) {
            // The uncover round starts from a covered folder.
            ASSERT_TRUE(Run(Operation::Cover)) << m_log;
        }
    }
}

// Whoever may write the folder's parent may swap another folder of it (another user's,
// whose files they could not delete) in under the old tree's name just as the old tree is
// about to be removed: the old tree goes from where it was moved, the other stays whole.
TEST_F(ConversionTest, RemovingTheOldTreeNeverRemovesAFolderSwappedWithIt) {
    const std::string sOther = m_volume.Dir() + "/other";
    std::filesystem::create_directory(sOther);
    WriteFile(sOther + "/kept.txt", "another user's file\n");
    const std::string sOtherBefore = TreeManifest(sOther);
    WriteFile(m_sTop + "/a.txt", "the folder's own\n");
    std::string sSibling;
    const auto converted = Run(Operation::Cover, [&](const char* pszAt) {
        // After the exchange the sibling's name belongs to the old tree. The path is noted here
        // and used at the later point, when the removal is about to start.
        if (std::string_view(pszAt) == "journal-swapped") {
            for (const auto& entry : std::filesystem::directory_iterator(m_volume.Dir())) {
                if (entry.path().filename().string().rfind(".torbixd-conversion-", 0) == 0) {
                    sSibling = entry.path();
                }
            }
        } else if (std::string_view(pszAt) == "removing" && !sSibling.empty()) {
            // RENAME_EXCHANGE swaps the two names in one step, so there is no moment at which
            // either is missing. Clearing the path afterwards keeps a second call from swapping
            // them back.
            ASSERT_EQ(
                renameat2(AT_FDCWD, sSibling.c_str(), AT_FDCWD, sOther.c_str(), RENAME_EXCHANGE),
                0);
            sSibling.clear();
        }
    });
    ASSERT_TRUE(converted) << converted.error().sWhy;
    EXPECT_TRUE(IsEncrypted(m_sTop));
    // The other folder is under the old tree's name now, untouched.
    std::string sFound;
    // Found by its content, because after the exchange its name is no longer the one it was
    // created under.
    for (const auto& entry : std::filesystem::directory_iterator(m_volume.Dir())) {
        if (std::filesystem::exists(entry.path() / "kept.txt")) {
            sFound = entry.path();
        }
    }
    ASSERT_FALSE(sFound.empty()) << "the other folder was removed\n" << m_log;
    EXPECT_EQ(TreeManifest(sFound), sOtherBefore);
    // The name other must be gone as well: the old tree was moved there, and it had to be removed
    // from that place.
    EXPECT_EQ(Names(m_volume.Dir()),
              (std::set<std::string>{"data", "lost+found",
                                     std::filesystem::path(sFound).filename().string()}));
    EXPECT_TRUE(Names(m_sState).empty());
    EXPECT_TRUE(m_log.empty()) << m_log;
}

// Whoever may write the folder's parent may put a folder of their own under the copy's
// name the moment it is made: the copy must never go into it, nor it be given the folder's
// owner.
TEST_F(ConversionTest, AFolderPutInPlaceOfTheNewCopyIsNeverCopiedInto) {
    constexpr uid_t kAttacker = 1234;
    WriteFile(m_sTop + "/a.txt", "the folder's own\n");
    const std::string sBefore = TreeManifest(m_sTop);
    const std::string sMine = m_volume.Dir() + "/mine";
    std::filesystem::create_directory(sMine);
    // The folder gets an owner of its own, so that a change of owner made by the conversion can be
    // seen afterwards.
    ASSERT_EQ(chown(sMine.c_str(), kAttacker, kAttacker), 0);
    const auto converted = Run(Operation::Cover, [&](const char* pszAt) {
        if (std::string_view(pszAt) != "sibling-named") {
            return;
        }
        for (const auto& entry : std::filesystem::directory_iterator(m_volume.Dir())) {
            if (entry.path().filename().string().rfind(".torbixd-conversion-", 0) == 0) {
                // The sibling has only just been created and is still empty, so a plain remove is
                // enough to take it away before the other folder gets its name.
                std::filesystem::remove(entry.path());
                std::filesystem::rename(sMine, entry.path());
                return;
            }
        }
    });
    EXPECT_FALSE(converted) << "the conversion was reported done";
    EXPECT_EQ(TreeManifest(m_sTop), sBefore);
    // The planted folder may still be under the sibling's name, so the checks ask only that
    // whatever has that name kept its owner and stayed empty.
    for (const auto& entry : std::filesystem::directory_iterator(m_volume.Dir())) {
        struct stat status {};
        ASSERT_EQ(lstat(entry.path().c_str(), &status), 0);
        if (entry.path().filename().string().rfind(".torbixd-conversion-", 0) == 0) {
            EXPECT_EQ(status.st_uid, kAttacker) << "the attacker's folder changed owner";
            EXPECT_TRUE(std::filesystem::is_empty(entry.path())) << "the copy went into it";
        }
    }
}

// Whoever may write the parent may move the copy aside while it is made and put a link
// under its name: the swap is undone, and the copy goes from wherever it was moved, with
// no journal kept. Done again and again, it leaves nothing that stops a conversion.
TEST_F(ConversionTest, ACopyMovedAsideGoesWhereverItIsAndKeepsNoJournal) {
    BuildTree(m_sTop, false);
    const std::string sBefore = TreeManifest(m_sTop);
    const char* const points[] = {"sibling-made", "journal-copying", "entry-copied", "copy-flushed",
                                  "checked"};
    for (int nRound = 0; nRound < 70; ++nRound) {
        const char* pszPoint = points[nRound % std::size(points)];
        SCOPED_TRACE("round " + std::to_string(nRound) + ", moved at " + pszPoint);
        bool bMoved = false;
        const auto converted = Run(Operation::Cover, [&](const char* pszAt) {
            if (bMoved || std::string_view(pszAt) != pszPoint) {
                return;
            }
            for (const auto& entry : std::filesystem::directory_iterator(m_volume.Dir())) {
                const std::string sName = entry.path().filename();
                if (sName.rfind(".torbixd-conversion-", 0) == 0) {
                    std::filesystem::rename(entry.path(), m_volume.Dir() + "/aside");
                    std::filesystem::create_directory_symlink("aside", entry.path());
                    bMoved = true;
                    return;
                }
            }
        });
        ASSERT_TRUE(bMoved);
        ASSERT_FALSE(converted);
        EXPECT_EQ(TreeManifest(m_sTop), sBefore);
        EXPECT_TRUE(Names(m_sState).empty());
        for (const std::string& sName : Names(m_volume.Dir())) {
            if (sName.rfind(".torbixd-conversion-", 0) == 0) {
                std::filesystem::remove(m_volume.Dir() + "/" + sName); // the link
            }
        }
        EXPECT_EQ(Names(m_volume.Dir()), (std::set<std::string>{"data", "lost+found"}));
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_TRUE(Run(Operation::Cover));
    EXPECT_TRUE(IsEncrypted(m_sTop));
}

// Every walk goes by descriptors: a tree whose paths run past PATH_MAX converts both ways.
// 18 levels of 253-byte names pass PATH_MAX. Every kind of entry is at the bottom, with
// a file large enough to be copied and overwritten in parts, a file with a second name at
// the top and one with a second name in another branch: each is copied, linked and
// scrubbed there, both ways.
TEST_F(ConversionTest, ATreeDeeperThanAPathCanNameConvertsBothWays) {
    std::vector<std::string> levels;
    for (int nLevel = 0; nLevel < 18; ++nLevel) {
        levels.push_back(std::string(252, static_cast<char>('a' + nLevel % 26)) + "d");
    }
    // The bottom as a short path, through this process's descriptor of it.
    const auto openBottom = [&](bool bMake) {
        int nDir = open(m_sTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const std::string& sName : levels) {
            if (bMake) {
                EXPECT_EQ(mkdirat(nDir, sName.c_str(), 0755), 0) << std::strerror(errno);
            }
            const int nChild = openat(nDir, sName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(nDir);
            nDir = nChild;
        }
        return nDir;
    };
    const std::string sBranch = m_sTop + "/" + levels[0] + "/zz-branch";
    const std::vector<std::pair<std::string, const char*>> twins = {
        {m_sTop + "/far-name", "hard-a"}, {sBranch + "/twin", "plain.txt"}};
    const auto manifest = [&] {
        const int nBottom = openBottom(false);
        std::string sManifest = nBottom < 0 ? std::string("no bottom")
                                            : TreeManifest("/proc/" + std::to_string(getpid()) +
                                                           "/fd/" + std::to_string(nBottom));
        // Its first line is the /proc link's own, made anew with the time of each look.
        sManifest.erase(0, sManifest.find('\n') + 1);
        for (const auto& [sOther, pszDeep] : twins) {
            struct stat other {};
            struct stat deep {};
            EXPECT_EQ(stat(sOther.c_str(), &other), 0);
            EXPECT_EQ(fstatat(nBottom, pszDeep, &deep, 0), 0);
            EXPECT_EQ(other.st_ino, deep.st_ino) << sOther << " is a link to the bottom";
        }
        close(nBottom);
        return sManifest;
    };
    const int nBottom = openBottom(true);
    ASSERT_GE(nBottom, 0);
    const std::string sBottom =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(nBottom);
    BuildTree(sBottom, false);
    std::string sLarge;
    while (sLarge.size() < (std::size_t(40) << 20)) {
        sLarge += kMarker;
    }
    WriteFile(sBottom + "/sub/deeper/large.bin", sLarge);
    ASSERT_EQ(mkdir(sBranch.c_str(), 0755), 0);
    for (const auto& [sOther, pszDeep] : twins) {
        ASSERT_EQ(link((sBottom + "/" + pszDeep).c_str(), sOther.c_str()), 0);
    }
    // Written back first: the blocks its extents take once they are would pass for a change.
    ASSERT_EQ(syncfs(nBottom), 0);
    close(nBottom);
    const std::string sBefore = manifest();
    ASSERT_NE(sBefore.find("large.bin"), std::string::npos) << sBefore;

    const auto covered = Run(Operation::Cover);
    ASSERT_TRUE(covered) << covered.error().sWhy;
    EXPECT_TRUE(IsEncrypted(m_sTop));
    EXPECT_EQ(manifest(), sBefore);
    EXPECT_FALSE(m_volume.ImageContains(kMarker)) << "the plaintext at the bottom is scrubbed";
    const auto uncovered = Run(Operation::Uncover);
    ASSERT_TRUE(uncovered) << uncovered.error().sWhy;
    EXPECT_FALSE(IsEncrypted(m_sTop));
    EXPECT_EQ(manifest(), sBefore);
    ExpectNothingLeft();
}

// A tree far deeper than it is wide converts within a few descriptors: no walk holds one
// for each level it is below.
TEST_F(ConversionTest, ADeepNarrowTreeConvertsWithFewDescriptors) {
    constexpr int kDepth = 600;
    int nDir = open(m_sTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int nLevel = 0; nLevel < kDepth && nDir >= 0; ++nLevel) {
        ASSERT_EQ(mkdirat(nDir, "d", 0755), 0) << std::strerror(errno);
        if (nLevel % 100 == 0) {
            const int nFile = openat(nDir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(nFile, 0);
            close(nFile);
        }
        const int nChild = openat(nDir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(nDir);
        nDir = nChild;
    }
    ASSERT_GE(nDir, 0);
    close(nDir);
    const std::string sBefore = TreeManifest(m_sTop);
    const auto nOpen = static_cast<rlim_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit few = before;
    few.rlim_cur = nOpen + 128;
    ASSERT_LT(few.rlim_cur, rlim_t(kDepth));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const auto covered = Run(Operation::Cover);
    const auto uncovered = Run(Operation::Uncover);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(covered) << covered.error().sWhy;
    ASSERT_TRUE(uncovered) << uncovered.error().sWhy;
    EXPECT_EQ(TreeManifest(m_sTop), sBefore);
    ExpectNothingLeft();
}

TEST_F(ConversionTest, FileAddedDuringTheCopyIsFound) {
    BuildTree(m_sTop, false);
    bool bAdded = false;
    const auto converted = Run(Operation::Cover, [&](const char* pszAt) {
        // Written once, at the first copied entry. No entry that existed before is changed by
        // this, so looking again at known files alone would not find it.
        if (!bAdded && std::string_view(pszAt) == "entry-copied") {
            WriteFile(m_sTop + "/sub/late.txt", "late\n");
            bAdded = true;
        }
    });
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().nError, ERROR_SHARING_VIOLATION) << converted.error().sWhy;
    EXPECT_TRUE(std::filesystem::exists(m_sTop + "/sub/late.txt"));
    ExpectNothingLeft();
}

// The client hanging up is a cancel from another thread: before the swap it stops the
// conversion and leaves the folder as it was, after the swap it changes nothing.
TEST_F(ConversionTest, ACancelBeforeTheSwapUndoesItAndOneAfterIsTooLate) {
    BuildTree(m_sTop, false);
    const std::string sBefore = TreeManifest(m_sTop);
    struct Case {
        const char* pszAt;
        bool bCancelled;
    };
    for (const Case& c :
         {Case{"journal-begin", true}, Case{"journal-copying", true}, Case{"entry-copied", true},
          Case{"copy-flushed", true}, Case{"exchanged", false}, Case{"journal-swapped", false}}) {
        SCOPED_TRACE(c.pszAt);
        const bool bWasEncrypted = IsEncrypted(m_sTop);
        Progress progress;
        bool bAnswer = !c.bCancelled;
        const auto converted = ConvertFolder(
            Request(bWasEncrypted ? Operation::Uncover : Operation::Cover), progress,
            [&](const char* pszAt) {
                if (std::string_view(pszAt) == c.pszAt) {
                    bAnswer = Cancel(progress);
                }
            },
            [](const std::string&) {});
        EXPECT_EQ(bAnswer, c.bCancelled);
        EXPECT_EQ(bool(converted), !c.bCancelled);
        if (c.bCancelled) {
            ASSERT_FALSE(converted);
            EXPECT_EQ(converted.error().nError, ERROR_OPERATION_ABORTED);
            EXPECT_EQ(progress.phase, Phase::Cancelled);
        }
        EXPECT_EQ(IsEncrypted(m_sTop), bWasEncrypted != !c.bCancelled);
        EXPECT_EQ(TreeManifest(m_sTop), sBefore);
        ExpectNothingLeft();
    }
}

TEST_F(ConversionTest, FileHeldOpenForWritingIsRefusedAndConvertsOnceClosed) {
    // Another process holds a file of the folder open and writes nothing yet: it may
    // write after the last look at the file, into the old tree. With the point, it opens
    // the file only then, through the old folder it held from the start.
    struct Case {
        const char* pszName;
        const char* pszFile;
        int nFlags;
        const char* pszPoint; // nullptr: opened before the conversion
        bool bRefused;
    };
    // The two early cases hold the file before the conversion begins, the next two open it on the
    // way. The read-only holder shows that readers alone do not stop a conversion.
    const Case cases[] = {
        {"write-only", "sub/deeper/held.txt", O_WRONLY, nullptr, true},
        {"read-write", "plain.txt", O_RDWR | O_APPEND, nullptr, true},
        {"opened during the copy", "plain.txt", O_WRONLY, "entry-copied", true},
        {"opened after the swap", "sparse.bin", O_WRONLY, "exchanged", true},
        {"read-only", "plain.txt", O_RDONLY, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The tree is built anew each time, because the previous round may have left the folder
        // covered.
        std::filesystem::remove_all(m_sTop);
        std::filesystem::create_directory(m_sTop);
        BuildTree(m_sTop, false);
        WriteFile(m_sTop + "/sub/deeper/held.txt", "held open\n");
        const std::string sBefore = TreeManifest(m_sTop);
        const int nFolder = open(m_sTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(nFolder, 0);
        // Optional, so that the process can be started either here or from inside the conversion.
        // At the end of the round its destructor closes the file.
        std::optional<HeldOpen> holder;
        if (c.pszPoint == nullptr) {
            holder.emplace(nFolder, c.pszFile, c.nFlags);
            ASSERT_TRUE(holder->Opened());
        }
        const auto converted = Run(Operation::Cover, [&](const char* pszAt) {
            // Checking holder limits this to the first time the point is reached. The file is
            // opened through nFolder, so at exchanged it is the one in the old tree.
            if (c.pszPoint != nullptr && !holder && std::string_view(pszAt) == c.pszPoint) {
                holder.emplace(nFolder, c.pszFile, c.nFlags);
            }
        });
        close(nFolder);
        ASSERT_TRUE(holder && holder->Opened());
        if (!c.bRefused) {
            ASSERT_TRUE(converted) << converted.error().sWhy;
            EXPECT_TRUE(IsEncrypted(m_sTop));
            EXPECT_EQ(TreeManifest(m_sTop), sBefore);
            ExpectNothingLeft();
            continue;
        }
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().nError, ERROR_SHARING_VIOLATION) << converted.error().sWhy;
        // The message names the file relative to the folder, not by its full path.
        EXPECT_EQ(converted.error().sWhy,
                  std::string("open for writing while the folder is converted: ") + c.pszFile);
        EXPECT_FALSE(IsEncrypted(m_sTop));
        EXPECT_EQ(TreeManifest(m_sTop), sBefore);
        ExpectNothingLeft();

        // LetGo waits for the child to end, so no writer is left when the same cover is tried
        // again; it must now succeed.
        holder->LetGo();
        const auto closed = Run(Operation::Cover);
        ASSERT_TRUE(closed) << closed.error().sWhy;
        EXPECT_TRUE(IsEncrypted(m_sTop));
        EXPECT_EQ(TreeManifest(m_sTop), sBefore);
        ExpectNothingLeft();
    }
}

TEST(WriterProbe, AFilesystemWithoutLeasesIsNotProbedAgain) {
    // procfs takes no leases.
    const int nDir = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nDir, 0);
    WriterProbe probe;
    struct statx st {};
    const auto checked = probe.Check(nDir, "status", "status", st);
    // A filesystem that refuses leases does not make the check fail: the file counts as passed and
    // the probe notes that it does not work here.
    EXPECT_TRUE(checked) << checked.error().sWhy;
    EXPECT_FALSE(probe.Works());
    // The file does not exist, so this can pass only if a probe that has given up no longer tries
    // to open anything.
    EXPECT_TRUE(probe.Check(nDir, "no-such-file", "no-such-file", st));
    close(nDir);
}

TEST_F(ConversionTest, NoRoomForASecondCopyIsRefusedWith112) {
    Ext4Volume small(64);
    KIRVO_REQUIRE_EXT4(small);
    std::filesystem::create_directory(small.Dir() + "/data");
    WriteLargeFile(small.Dir() + "/data/large.bin", 30);
    const std::string sBefore = TreeManifest(small.Dir() + "/data");
    auto request = Request(Operation::Cover);
    request.nVolumeRoot = small.Root();
    const auto id = small.AddKey(2);
    ASSERT_TRUE(id);
    Progress progress;
    const auto converted = ConvertFolder(request, progress, {}, {}, *id);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().nError, ERROR_DISK_FULL) << converted.error().sWhy;
    EXPECT_EQ(TreeManifest(small.Dir() + "/data"), sBefore);
    EXPECT_EQ(Names(small.Dir()), (std::set<std::string>{"data", "lost+found"}));
    EXPECT_TRUE(Names(m_sState).empty());
}

TEST_F(ConversionTest, VolumeFillingUpDuringTheCopyIsRefusedWith112) {
    BuildTree(m_sTop, true);
    const std::string sBefore = TreeManifest(m_sTop);
    const std::string sFiller = m_volume.Dir() + "/filler";
    // Another writer takes the room the check saw, once the copy has begun.
    const auto converted = Run(Operation::Cover, [&](const char* pszAt) {
        if (std::string_view(pszAt) == "journal-copying") {
            const int nFd = open(sFiller.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            off_t nSize = 0;
            // Takes the free space in halving steps, repeating each size until it no longer fits,
            // down to one block. With 300 MiB free it takes 256, then 32, 8 and 4 MiB, and the
            // sizes between fail.
            for (off_t nStep = 256 << 20; nStep >= 4096; nStep /= 2) {
                while (fallocate(nFd, 0, nSize, nStep) == 0) {
                    nSize += nStep;
                }
            }
            close(nFd);
        }
    });
    // Removed before the checks, since ExpectNothingLeft would otherwise count the filler as a
    // leftover.
    std::filesystem::remove(sFiller);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().nError, ERROR_DISK_FULL) << converted.error().sWhy;
    EXPECT_FALSE(IsEncrypted(m_sTop));
    EXPECT_EQ(TreeManifest(m_sTop), sBefore);
    ExpectNothingLeft();
}

// The conversion in a child process that kills itself at its nth pause point; 0 when it
// ran to its end, 1 when it was refused, -1 when it was killed.
int ConvertKilledAt(const std::function<Result<void>(const PausePoint&)>& run, int nKillAt) {
    const pid_t nChild = fork();
    if (nChild == 0) {
        // The count is kept in the child. Whatever the run changes in memory, including the
        // fixture's log, is lost to the parent; only the files on the volume and in the state
        // directory carry over.
        int nPoints = 0;
        const auto converted = run([&](const char*) {
            if (++nPoints == nKillAt) {
                // SIGKILL runs no destructors or handlers, so the journal and both trees stay
                // exactly as they were at this point. The page cache survives it, so this is the
                // death of a process, not a loss of power.
                raise(SIGKILL);
            }
        });
        _exit(converted ? 0 : 1);
    }
    int nStatus = 0;
    waitpid(nChild, &nStatus, 0);
    if (WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) {
        return -1;
    }
    // Any other way to end gives 2 or the child's own exit code, so it is not taken for a kill.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 2;
}

TEST_F(ConversionTest, KilledWhileALateChangeIsUndoneRecoversTheOldTree) {
    WriteFile(m_sTop + "/a-first.txt", "before\n");
    WriteFile(m_sTop + "/b-second.txt", "other\n");
    const int nFolder = open(m_sTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nFolder, 0);
    // Written just after the swap, so the swap is undone; killed as that begins.
    const pid_t nChild = fork();
    if (nChild == 0) {
        (void)Run(Operation::Cover, [&](const char* pszAt) {
            const std::string_view svAt = pszAt;
            if (svAt == "exchanged" && !AppendTo(nFolder, "a-first.txt", "after\n")) {
                _exit(3);
            }
            if (svAt == "journal-undoing") {
                raise(SIGKILL);
            }
        });
        _exit(0);
    }
    int nStatus = 0;
    waitpid(nChild, &nStatus, 0);
    close(nFolder);
    ASSERT_TRUE(WIFSIGNALED(nStatus)) << "the child was not killed where it should be";
    EXPECT_TRUE(IsEncrypted(m_sTop)) << "the copy is under the name until recovery";
    for (const auto& [sName, parsed] : ListJournals(m_nState)) {
        ASSERT_TRUE(parsed.has_value()) << sName;
        EXPECT_EQ(parsed->step, Step::Undoing);
        const auto recovered = Recover(*parsed, {});
        EXPECT_TRUE(recovered) << recovered.error();
    }
    EXPECT_FALSE(IsEncrypted(m_sTop));
    std::ifstream file(m_sTop + "/a-first.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "before\nafter\n");
    ExpectNothingLeft();
}

TEST_F(ConversionTest, KilledAtAnyPointRecoversToTheOldOrTheNewTreeWhole) {
    BuildTree(m_sTop, false);
    for (int i = 0; i < 8; ++i) {
        WriteFile(m_sTop + "/sub/file-" + std::to_string(i), std::string(5000 * i, 'f'));
    }
    const std::string sBefore = TreeManifest(m_sTop);
    const auto recoverAll = [&](const PausePoint& pause) -> Result<void> {
        for (const auto& [sName, parsed] : ListJournals(m_nState)) {
            if (!parsed) {
                return Refusal{ERROR_INVALID_DATA, sName + ": " + parsed.error()};
            }
            if (auto recovered = Recover(*parsed, pause); !recovered) {
                return Refusal{ERROR_GEN_FAILURE, recovered.error()};
            }
        }
        return {};
    };
    for (const Operation operation : {Operation::Cover, Operation::Uncover}) {
        SCOPED_TRACE(operation == Operation::Cover ? "cover" : "uncover");
        int nOld = 0;
        int nNew = 0;
        for (int nKillAt = 1;; ++nKillAt) {
            SCOPED_TRACE("killed at pause point " + std::to_string(nKillAt));
            const bool bWasEncrypted = IsEncrypted(m_sTop);
            const int nResult = ConvertKilledAt(
                [&](const PausePoint& pause) { return Run(operation, pause); }, nKillAt);
            ASSERT_NE(nResult, 1) << "refused";
            // Recovery itself is killed once at each of its first points, then runs whole.
            if (nResult < 0) {
                ConvertKilledAt(recoverAll, nKillAt % 3 + 1);
                const auto recovered = recoverAll({});
                ASSERT_TRUE(recovered) << recovered.error().sWhy;
            }
            EXPECT_EQ(TreeManifest(m_sTop), sBefore);
            ExpectNothingLeft();
            const bool bNew = IsEncrypted(m_sTop) != bWasEncrypted;
            (bNew ? nNew : nOld) += 1;
            if (nResult == 0) {
                ASSERT_TRUE(bNew);
                break;
            }
            if (bNew) {
                // Converted before the kill: convert it back to go on from the start.
                ASSERT_TRUE(
                    Run(operation == Operation::Cover ? Operation::Uncover : Operation::Cover));
            }
            if (HasFailure()) {
                return;
            }
        }
        EXPECT_GT(nOld, 20);
        EXPECT_GT(nNew, 20);
    }
}

// The folder's owner, in a process of its own, appending a numbered record to a file by
// the folder's name and flushing it whenever asked; a record is acknowledged once fsync
// has returned. It writes as that user, as the folder's owner would, so the copy, closed
// until the old tree is checked after the swap, refuses it meanwhile.
class FsyncingWriter {
public:
    // Three pipes connect the two processes: one byte in asks for a record, one byte back says
    // whether it was acknowledged, and the text of all acknowledged records comes at the end. The
    // child lives apart from the conversion, so a kill of the converting process does not touch
    // it.
    FsyncingWriter(int nRoot, const std::string& sFile, uid_t nUser) {
        int request[2] = {-1, -1};
        int reply[2] = {-1, -1};
        int acked[2] = {-1, -1};
        if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0 ||
            pipe2(acked, O_CLOEXEC) != 0) {
            return;
        }
        m_nChild = fork();
        if (m_nChild == 0) {
            close(request[1]);
            close(reply[0]);
            close(acked[0]);
            // Groups go first and the user last: once the user is no longer root, the process may
            // not change its groups any more.
            if (setgroups(0, nullptr) != 0 || setresgid(nUser, nUser, nUser) != 0 ||
                setresuid(nUser, nUser, nUser) != 0) {
                _exit(2);
            }
            std::string sAcked;
            char cAsk = 0;
            // The number rises with every request, also when the record is refused, so a gap in
            // the numbers is normal. The loop ends when the parent closes the request pipe.
            for (int nRecord = 1; read(request[0], &cAsk, 1) == 1; ++nRecord) {
                const std::string sRecord = "record " + std::to_string(nRecord) + "\n";
                // Opened by name from the volume's root each time, so it reaches whichever tree is
                // under the folder's name at that moment, unlike a descriptor held from the start.
                const int nFd = openat(nRoot, sFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                bool bAcked = nFd >= 0 && write(nFd, sRecord.data(), sRecord.size()) ==
                                              static_cast<ssize_t>(sRecord.size());
                // fsync is called for any file that was opened, but the record counts only if the
                // write was complete and fsync succeeded too.
                bAcked = nFd >= 0 && fsync(nFd) == 0 && bAcked;
                if (nFd >= 0) {
                    close(nFd);
                }
                if (bAcked) {
                    sAcked += sRecord;
                }
                const char cDone = bAcked ? 'y' : 'n';
                if (write(reply[1], &cDone, 1) != 1) {
                    _exit(3);
                }
            }
            const bool bSent = write(acked[1], sAcked.data(), sAcked.size()) ==
                               static_cast<ssize_t>(sAcked.size());
            _exit(bSent ? 0 : 4);
        }
        // The parent closes the ends that belong to the child; otherwise the read in Acknowledged
        // would never see the end of the pipe.
        close(request[0]);
        close(reply[1]);
        close(acked[1]);
        m_nRequest = request[1];
        m_nReply = reply[0];
        m_nAcked = acked[0];
    }
    // Ends and reaps the child if the test left early. After an explicit call this finds no child
    // and does nothing.
    ~FsyncingWriter() { Acknowledged(); }
    FsyncingWriter(const FsyncingWriter&) = delete;
    FsyncingWriter& operator=(const FsyncingWriter&) = delete;

    // One record, written or refused, before this returns.
    void Write() const {
        char cDone = 0;
        // Waits for the reply, so that no write is still under way when the conversion goes on or
        // is killed. It is also called in the forked converting process, where a failure has to
        // end the process and not just record a test failure.
        if (write(m_nRequest, "w", 1) != 1 || read(m_nReply, &cDone, 1) != 1) {
            _exit(5);
        }
    }
    // Ends the writer: every record it acknowledged, in order.
    std::string Acknowledged() {
        if (m_nChild <= 0) {
            return {};
        }
        // Closing the request pipe ends the child's loop. Its records are read before waitpid, as
        // a text larger than the pipe would block the child until somebody reads it.
        close(m_nRequest);
        close(m_nReply);
        std::string sAcked;
        char buffer[4096];
        ssize_t nRead;
        while ((nRead = read(m_nAcked, buffer, sizeof buffer)) > 0) {
            sAcked.append(buffer, static_cast<std::size_t>(nRead));
        }
        close(m_nAcked);
        waitpid(m_nChild, nullptr, 0);
        m_nChild = -1;
        return sAcked;
    }

private:
    pid_t m_nChild = -1;
    int m_nRequest = -1;
    int m_nReply = -1;
    int m_nAcked = -1;
};

std::string ManifestWithout(const std::string& sTop, const std::string& sName) {
    std::istringstream lines(TreeManifest(sTop));
    std::string sKept;
    for (std::string sLine; std::getline(lines, sLine);) {
        // The blank after the name keeps entries whose names merely start the same. The named file
        // is left out because its size and times change with every record.
        if (sLine.rfind(sName + " ", 0) != 0) {
            sKept += sLine + "\n";
        }
    }
    return sKept;
}

std::string ReadText(const std::string& sPath) {
    std::ifstream file(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Killed at each point of either direction, and recovery killed too, while the folder's
// owner writes and flushes through the folder's name at the one or two points just before
// the kill (a write refuses the conversion at its next check, so earlier ones would hide
// the later points) and at every point of recovery: every acknowledged record is in the
// file afterwards, and nothing else changed.
TEST_F(ConversionTest, KilledAtAnyPointLosesNoWriteAcknowledgedWithFsync) {
    constexpr uid_t kOwner = 1234;
    BuildTree(m_sTop, false);
    WriteFile(m_sTop + "/log.txt", "");
    ASSERT_EQ(chown((m_sTop + "/log.txt").c_str(), kOwner, kOwner), 0);
    const std::string sBefore = ManifestWithout(m_sTop, "log.txt");
    std::string sExpected;
    const auto recoverAll = [&](const PausePoint& pause) -> Result<void> {
        for (const auto& [sName, parsed] : ListJournals(m_nState)) {
            if (!parsed) {
                return Refusal{ERROR_INVALID_DATA, sName + ": " + parsed.error()};
            }
            if (auto recovered = Recover(*parsed, pause); !recovered) {
                return Refusal{ERROR_GEN_FAILURE, recovered.error()};
            }
        }
        return {};
    };
    for (const auto& [operation, nBefore] :
         {std::pair{Operation::Cover, 1}, std::pair{Operation::Cover, 2},
          std::pair{Operation::Uncover, 1}, std::pair{Operation::Uncover, 2}}) {
        SCOPED_TRACE(std::string(operation == Operation::Cover ? "cover" : "uncover") +
                     ", writes from " + std::to_string(nBefore) + " points before the kill");
        const Operation back =
            operation == Operation::Cover ? Operation::Uncover : Operation::Cover;
        if (IsEncrypted(m_sTop) != (operation == Operation::Uncover)) {
            ASSERT_TRUE(Run(back)) << m_log;
        }
        int nOld = 0;
        int nNew = 0;
        for (int nKillAt = 1;; ++nKillAt) {
            SCOPED_TRACE("killed at pause point " + std::to_string(nKillAt));
            const bool bWasEncrypted = IsEncrypted(m_sTop);
            FsyncingWriter writer(m_volume.Root(), "data/log.txt", kOwner);
            const int nResult = ConvertKilledAt(
                [&](const PausePoint& kill) {
                    int nPoint = 0;
                    return Run(operation, [&](const char* pszAt) {
                        if (++nPoint >= nKillAt - nBefore) {
                            writer.Write();
                        }
                        kill(pszAt);
                    });
                },
                nKillAt);
            if (nResult < 0) {
                const PausePoint write = [&](const char*) { writer.Write(); };
                ConvertKilledAt(
                    [&](const PausePoint& kill) {
                        return recoverAll([&](const char* pszAt) {
                            write(pszAt);
                            kill(pszAt);
                        });
                    },
                    nKillAt % 3 + 1);
                const auto recovered = recoverAll(write);
                ASSERT_TRUE(recovered) << recovered.error().sWhy;
            }
            sExpected += writer.Acknowledged();
            EXPECT_EQ(ReadText(m_sTop + "/log.txt"), sExpected);
            EXPECT_EQ(ManifestWithout(m_sTop, "log.txt"), sBefore);
            ExpectNothingLeft();
            const bool bNew = IsEncrypted(m_sTop) != bWasEncrypted;
            (bNew ? nNew : nOld) += 1;
            if (HasFailure()) {
                return;
            }
            if (nResult >= 0) {
                break;
            }
            if (bNew) {
                ASSERT_TRUE(Run(back)) << m_log;
            }
        }
        EXPECT_GT(nOld, 10);
        EXPECT_GT(nNew, 10);
    }
}

// Through a mount that updates access times on every read: a refused cover (a file held
// open for writing, found after the whole tree was copied) and a completed one leave every
// folder's and file's access and modification times as they were. The times are looked at
// through the test's own noatime mount.
TEST_F(ConversionTest, RefusedAndCompletedCoversKeepAccessAndModificationTimes) {
    namespace fs = std::filesystem;
    fs::create_directories(m_sTop + "/a/b/c");
    fs::create_directories(m_sTop + "/d");
    WriteFile(m_sTop + "/a/one.txt", "one\n");
    WriteFile(m_sTop + "/a/b/c/two.txt", "two\n");
    WriteFile(m_sTop + "/d/three.txt", "three\n");
    long nSeconds = 1500000000;
    // Access before modification, so that even relatime would move them on a read.
    for (const char* pszPath :
         {"/a/one.txt", "/a/b/c/two.txt", "/d/three.txt", "/a/b/c", "/a/b", "/a", "/d", ""}) {
        SetTimes(m_sTop + pszPath, nSeconds += 1000);
    }
    const std::string sStrict = m_volume.Dir() + "/../strict";
    fs::create_directory(sStrict);
    ASSERT_EQ(mount(m_volume.Dir().c_str(), sStrict.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(
        mount(nullptr, sStrict.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_STRICTATIME, nullptr),
        0);
    const int nStrictRoot = open(sStrict.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nStrictRoot, 0);
    auto request = Request(Operation::Cover);
    request.nVolumeRoot = nStrictRoot;
    const std::string sBefore = TreeManifest(m_sTop);
    Progress progress;
    {
        const int nFolder = open(m_sTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        HeldOpen holder(nFolder, "d/three.txt", O_WRONLY);
        close(nFolder);
        ASSERT_TRUE(holder.Opened());
        const auto refused = ConvertFolder(request, progress, {}, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().nError, ERROR_SHARING_VIOLATION) << refused.error().sWhy;
    }
    EXPECT_EQ(TreeManifest(m_sTop), sBefore) << "after the refused cover";
    const auto covered = ConvertFolder(request, progress, {}, {});
    ASSERT_TRUE(covered) << covered.error().sWhy;
    EXPECT_TRUE(IsEncrypted(m_sTop));
    EXPECT_EQ(TreeManifest(m_sTop), sBefore) << "after the completed cover";
    close(nStrictRoot);
    umount2(sStrict.c_str(), MNT_DETACH);
}

// A kept journal is never written over, and journals are bounded: a conversion of a folder
// whose journal is kept, or one with 64 journals in the state directory, is refused with 29
// and nothing changes.
TEST_F(ConversionTest, KeptJournalsAreNeverWrittenOverAndAreBounded) {
    WriteFile(m_sTop + "/a.txt", "the folder's own\n");
    const std::string sBefore = TreeManifest(m_sTop);
    struct stat status {};
    ASSERT_EQ(stat(m_sTop.c_str(), &status), 0);
    Journal kept;
    kept.sVolume = Request(Operation::Cover).sVolume;
    kept.sEngine = "fscrypt";
    kept.sFolder = "/data";
    kept.sSibling = SiblingName(status.st_ino);
    kept.nOld = status.st_ino;
    const std::string sKept = m_sState + "/" + JournalFileName(kept);
    const std::string sText = FormatJournal(kept);
    const auto refusedWith29 = [&] {
        const auto converted = Run(Operation::Cover);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error().nError, ERROR_WRITE_FAULT) << converted.error().sWhy;
        EXPECT_EQ(TreeManifest(m_sTop), sBefore);
        EXPECT_FALSE(IsEncrypted(m_sTop));
        EXPECT_EQ(Names(m_volume.Dir()), (std::set<std::string>{"data", "lost+found"}));
    };
    WriteFile(sKept, sText);
    refusedWith29();
    EXPECT_EQ(ReadText(sKept), sText);
    std::filesystem::remove(sKept);
    // Kept journals count against the client they are of, and stop only its conversions.
    const auto keep64Of = [&](std::uint32_t nClient) {
        for (int i = 0; i < 64; ++i) {
            Journal other = kept;
            other.nClient = nClient;
            other.nOld = 100000 + i;
            WriteFile(m_sState + "/" + JournalFileName(other), FormatJournal(other));
        }
    };
    keep64Of(0);
    refusedWith29();
    EXPECT_EQ(Names(m_sState).size(), 64u);
    keep64Of(1234);
    const auto converted = Run(Operation::Cover);
    EXPECT_TRUE(converted) << converted.error().sWhy;
    EXPECT_TRUE(IsEncrypted(m_sTop));
}

} // namespace
