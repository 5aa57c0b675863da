// torbixd's gocryptfs back end with the real gocryptfs: tmpfs, and xfs and btrfs images
// loop-mounted in this test program's private mount namespace, served by torbixd and
// driven through kirvo and the real library.
#include "mount_sandbox.h"
#include "standin_fixture.h"
#include "tree_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

KIRVO_USE_MOUNT_SANDBOX();

namespace {

namespace fs = std::filesystem;
using standin_test::AskProgress;
using standin_test::Figures;
using standin_test::KirvoRun;
using standin_test::StandinFixture;

bool Quiet(const std::string& sCommand) {
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadAll(const std::string& sPath) {
    std::ifstream file(sPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A fresh filesystem on the folder: tmpfs, or an image of its own loop-mounted there.
class Filesystem {
public:
    Filesystem(const std::string& sType, const std::string& sDir, const std::string& sImage)
        : m_sDir(sDir), m_sImage(sType == "tmpfs" ? "" : sImage) {
        if (m_sImage.empty()) {
            m_bMounted = ::mount("tmpfs", sDir.c_str(), "tmpfs", 0, "mode=0755") == 0;
            m_sProblem = m_bMounted ? "" : std::strerror(errno);
            return;
        }
        // xfs takes no less than 300 MiB; the image is sparse.
        if (!Quiet("truncate -s 320M " + m_sImage) || !Quiet("mkfs." + sType + " -q " + m_sImage)) {
            m_sProblem = "mkfs." + sType + " failed (is it installed?)";
        } else if (!Quiet("mount -o loop " + m_sImage + " " + sDir)) {
            m_sProblem = "no loop device to mount the " + sType + " image";
        } else {
            m_bMounted = true;
        }
    }
    ~Filesystem() {
        if (m_bMounted) {
            ::umount2(m_sDir.c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return m_bMounted; }
    const std::string& Problem() const { return m_sProblem; }
    // Whether the filesystem's bytes hold the text, once written out: the image's, or on
    // tmpfs every file of the covers folder.
    bool Holds(const std::string& sText) const {
        ::sync();
        if (!m_sImage.empty()) {
            return ReadAll(m_sImage).find(sText) != std::string::npos;
        }
        for (const auto& entry : fs::recursive_directory_iterator(m_sDir + "/.torbixd-covers")) {
            if (entry.is_regular_file() && ReadAll(entry.path()).find(sText) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::string m_sDir, m_sImage, m_sProblem;
    bool m_bMounted = false;
};

// Every view still mounted below the folder, for the end of a test.
void UnmountViews(const std::string& sDir) {
    std::ifstream table("/proc/self/mountinfo");
    std::string sLine;
    std::vector<std::string> views;
    while (std::getline(table, sLine)) {
        std::istringstream fields(sLine);
        std::string sField, sPoint;
        for (int n = 0; n < 5 && fields >> sField; ++n) {
            sPoint = sField;
        }
        if (sLine.find(" fuse.gocryptfs ") != std::string::npos &&
            sPoint.rfind(sDir + "/", 0) == 0) {
            views.push_back(sPoint);
        }
    }
    for (const std::string& sView : views) {
        ::umount2(sView.c_str(), MNT_DETACH);
    }
}

// Whether a process of nobody's can list the folder.
bool NobodyLists(const std::string& sDir) {
    const pid_t nPid = ::fork();
    if (nPid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        std::error_code error;
        fs::directory_iterator listing(sDir, error);
        ::_exit(error ? 1 : 0);
    }
    int nStatus = 0;
    ::waitpid(nPid, &nStatus, 0);
    return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

// A tree with files, folders, a link and a hard link, each with its own words.
void MakeTree(const std::string& sTop, int nFiles) {
    fs::create_directories(sTop + "/sub/deeper");
    for (int n = 0; n < nFiles; ++n) {
        std::ofstream(sTop + (n % 2 ? "/sub/f" : "/f") + std::to_string(n) + ".txt")
            << "the words of converted file " << n << ", 7c1e " << std::string(64 << 10, 'w');
    }
    std::ofstream(sTop + "/sub/deeper/secret.txt") << "the secret words, 3a9d";
    fs::create_symlink("deeper/secret.txt", sTop + "/sub/link");
    fs::create_hard_link(sTop + "/f0.txt", sTop + "/sub/deeper/hard.txt");
    ASSERT_EQ(::chown((sTop + "/sub").c_str(), 1234, 5678), 0);
}

// The manifest without access times, which reading the tree to check it moves.
std::string Manifest(const std::string& sTop) {
    std::string sOut = kirvo::test::TreeManifest(sTop);
    for (std::size_t nAt; (nAt = sOut.find(" atime ")) != std::string::npos;) {
        sOut.erase(nAt, sOut.find_first_of(" \n", nAt + 7) - nAt);
    }
    return sOut;
}

// Nothing of a conversion is left on the volume: no hidden sibling, no cipher folder but
// those the covers name.
std::vector<std::string> Leftovers(const std::string& sVolume) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(sVolume)) {
        if (entry.path().filename().string().rfind(".torbixd-conversion-", 0) == 0) {
            left.push_back(entry.path().filename());
        }
    }
    return left;
}

std::size_t CipherFolders(const std::string& sVolume) {
    std::size_t nCount = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sVolume + "/.torbixd-covers", error)) {
        nCount += entry.is_directory() ? 1 : 0;
    }
    return nCount;
}

class Gocryptfs : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        KIRVO_REQUIRE_MOUNT_SANDBOX();
        if (!Quiet("command -v gocryptfs") || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "needs the gocryptfs program and /dev/fuse";
        }
        volume =
            std::make_unique<Filesystem>(GetParam(), standin.Work(), standin.Root() + "/image");
        if (!volume->Mounted()) {
            GTEST_SKIP() << "needs a " << GetParam() << " volume: " << volume->Problem();
        }
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
    }
    void TearDown() override {
        UnmountViews(standin.Work());
        volume.reset();
    }

    std::string Path(const std::string& sBelow) const { return standin.Work() + "/" + sBelow; }
    KirvoRun Kirvo(const std::vector<std::string>& arguments, const std::string& sStdin = "") {
        return standin.Kirvo(arguments, sStdin);
    }
    void Run(const std::vector<std::string>& arguments, const std::string& sStdin = "") {
        const KirvoRun run = Kirvo(arguments, sStdin);
        ASSERT_EQ(run.nExit, 0) << run.sOut << run.sErr << standin.Log();
    }
    // The device sockets torbixd serves, TORBIX aside.
    std::size_t VolumeDevices() const {
        std::size_t nDevices = 0;
        for (const auto& entry : fs::directory_iterator(standin.Devices())) {
            nDevices += entry.path().filename().string().rfind("Volume{", 0) == 0 ? 1 : 0;
        }
        return nDevices;
    }
    int Status(const std::string& sBelow) {
        const std::string sOut = Kirvo({"--json", "status", Path(sBelow)}).sOut;
        const std::size_t nAt = sOut.find("\"result\":");
        return nAt == std::string::npos ? -1 : std::stoi(sOut.substr(nAt + 9));
    }

    StandinFixture standin;
    std::unique_ptr<Filesystem> volume;
};

TEST_P(Gocryptfs, EveryCommandHasItsRealEffect) {
    fs::create_directories(Path("reports"));
    fs::create_directories(Path("plain"));
    ASSERT_EQ(::chown(Path("reports").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(Path("reports").c_str(), 0750), 0);
    ASSERT_EQ(::chmod(standin.Root().c_str(), 0755), 0);
    const std::string sSecret = "the words of a covered file, 5d2b";
    const std::string sPlain = "the words of a plain file, 8e4f";

    Run({"add-key"}, "a gocryptfs test key");
    Run({"cover", Path("reports")});
    EXPECT_EQ(Status("reports"), 0);
    struct stat status {};
    ASSERT_EQ(::stat(Path("reports").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    EXPECT_FALSE(NobodyLists(Path("reports"))) << "the kernel checks the folder's mode";
    // A file the folder's owner makes in the view is the owner's, not root's.
    const pid_t nMaker = ::fork();
    if (nMaker == 0) {
        ::_exit(::setgid(5678) == 0 && ::setuid(1234) == 0 &&
                        std::ofstream(Path("reports/mine.txt")) << "its own"
                    ? 0
                    : 1);
    }
    int nMade = 0;
    ::waitpid(nMaker, &nMade, 0);
    ASSERT_EQ(::stat(Path("reports/mine.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    fs::remove(Path("reports/mine.txt"));
    EXPECT_TRUE(NobodyLists(Path("plain")));
    std::ofstream(Path("reports/note.txt")) << sSecret;
    std::ofstream(Path("plain/control.txt")) << sPlain;
    EXPECT_FALSE(volume->Holds(sSecret));
    EXPECT_EQ(volume->Holds(sPlain), GetParam() != std::string("tmpfs"))
        << "the bytes are searched as they should be";

    Run({"del-key"});
    EXPECT_EQ(Status("reports"), 1);
    EXPECT_TRUE(fs::is_empty(Path("reports")));

    Run({"add-key"}, "a gocryptfs test key");
    EXPECT_EQ(Status("reports"), 0);
    EXPECT_EQ(ReadAll(Path("reports/note.txt")), sSecret);

    // Another key string under the number does not open it.
    Run({"add-key", "--replace"}, "another key");
    EXPECT_EQ(Status("reports"), 1);
    EXPECT_NE(standin.Log().find("/reports stays locked: the key does not open the cipher "
                                 "folder"),
              std::string::npos)
        << standin.Log();
    Run({"add-key", "--replace"}, "a gocryptfs test key");

    fs::remove(Path("reports/note.txt"));
    Run({"uncover", Path("reports")});
    EXPECT_EQ(Status("reports"), 2);
    ASSERT_EQ(::stat(Path("reports").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    std::ofstream(Path("reports/after.txt")) << sSecret;
    EXPECT_EQ(volume->Holds(sSecret), GetParam() != std::string("tmpfs"))
        << "the uncovered folder is plain";
    EXPECT_NE(standin.Log().find("with the gocryptfs back end"), std::string::npos);
    EXPECT_EQ(standin.Log().find("a gocryptfs test key"), std::string::npos);
}

// A file put into the locked folder would be hidden under the view, unencrypted on the
// disk: the view is not mounted over it.
TEST_P(Gocryptfs, NoViewIsMountedOverFilesWrittenIntoTheLockedFolder) {
    fs::create_directories(Path("locked"));
    Run({"add-key"}, "k");
    Run({"cover", Path("locked")});
    Run({"del-key"});
    std::ofstream(Path("locked/plain.txt")) << "written while locked";
    Run({"add-key"}, "k");
    EXPECT_EQ(Status("locked"), 1);
    EXPECT_EQ(ReadAll(Path("locked/plain.txt")), "written while locked");
    EXPECT_NE(standin.Log().find("/locked stays locked: the folder holds files, which a view "
                                 "would hide"),
              std::string::npos)
        << standin.Log();
}

TEST_P(Gocryptfs, ARestartTakesBackTheViewsAndABusyViewStays) {
    fs::create_directories(Path("kept"));
    Run({"add-key"}, "k");
    Run({"cover", Path("kept")});
    std::ofstream(Path("kept/file.txt")) << "still here";
    standin.Kill();
    ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
    EXPECT_NE(standin.Log().find("the view of /kept is still mounted from before, and taken back"),
              std::string::npos)
        << standin.Log();
    EXPECT_EQ(Status("kept"), 0);
    EXPECT_EQ(ReadAll(Path("kept/file.txt")), "still here");

    Run({"add-key", "--replace"}, "k");
    EXPECT_EQ(ReadAll(Path("kept/file.txt")), "still here");
    {
        const int nOpen = ::open(Path("kept/file.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nOpen, 0);
        EXPECT_NE(Kirvo({"del-key"}).nExit, 0);
        ::close(nOpen);
    }
    EXPECT_NE(standin.Log().find("/kept stays open: its view is busy, held by " +
                                 std::to_string(::getpid())),
              std::string::npos)
        << standin.Log();
    EXPECT_EQ(Status("kept"), 0);
    Run({"del-key"});
    EXPECT_EQ(Status("kept"), 1);
    EXPECT_TRUE(fs::is_empty(Path("kept")));
}

// The key of a view taken back lives in that view's process alone: it is still loaded, so
// a delete and a stop take it out, and another key under its number does not keep it open.
TEST_P(Gocryptfs, AViewTakenBackIsLockedByADeleteAStopOrAnotherKey) {
    fs::create_directories(Path("kept"));
    fs::create_directories(Path("other"));
    Run({"add-key"}, "k");
    Run({"cover", Path("kept")});
    std::ofstream(Path("kept/file.txt")) << "still here";
    const auto restart = [&] {
        standin.Kill();
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
        ASSERT_EQ(Status("kept"), 0) << standin.Log();
    };

    restart();
    Run({"del-key"});
    EXPECT_EQ(Status("kept"), 1);
    EXPECT_TRUE(fs::is_empty(Path("kept")));

    Run({"add-key"}, "k");
    restart();
    EXPECT_NE(Kirvo({"cover", Path("other")}).nExit, 0);
    EXPECT_NE(standin.Log().find("key 1 is held only by the views taken back from before"),
              std::string::npos)
        << standin.Log();
    Run({"add-key", "--replace"}, "another key");
    EXPECT_EQ(Status("kept"), 1) << standin.Log();
    EXPECT_TRUE(fs::is_empty(Path("kept")));

    Run({"add-key", "--replace"}, "k");
    restart();
    ASSERT_EQ(standin.Stop(), 0);
    ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
    EXPECT_EQ(Status("kept"), 1) << standin.Log();
    Run({"add-key"}, "k");
    EXPECT_EQ(ReadAll(Path("kept/file.txt")), "still here");
}

TEST_P(Gocryptfs, AFolderThatHoldsFilesIsCoveredAndUncoveredWhole) {
    MakeTree(Path("tree"), 8);
    const std::string sBefore = Manifest(Path("tree"));
    Run({"add-key"}, "a gocryptfs test key");
    const KirvoRun covered = Kirvo({"--json", "cover", Path("tree")});
    ASSERT_EQ(covered.nExit, 0) << covered.sErr << standin.Log();
    EXPECT_EQ(Status("tree"), 0);
    EXPECT_EQ(Manifest(Path("tree")), sBefore);
    // btrfs writes the scrub's zeros to new blocks: the old ones keep the words until
    // they are used again, and the answer says so.
    const bool bWritesAnew = GetParam() == std::string("btrfs");
    EXPECT_EQ(covered.sOut.find("\"plaintext_may_remain\":true") != std::string::npos, bWritesAnew)
        << covered.sOut;
    EXPECT_EQ(standin.Log().find("the old plaintext may remain in the filesystem's free space") !=
                  std::string::npos,
              bWritesAnew)
        << standin.Log();
    if (!bWritesAnew) {
        EXPECT_FALSE(volume->Holds("the secret words, 3a9d"));
        EXPECT_FALSE(volume->Holds("the words of converted file 3"));
    }
    EXPECT_TRUE(Leftovers(standin.Work()).empty());
    EXPECT_EQ(CipherFolders(standin.Work()), 1u);

    Run({"del-key"});
    EXPECT_EQ(Status("tree"), 1);
    EXPECT_TRUE(fs::is_empty(Path("tree")));
    Run({"add-key"}, "a gocryptfs test key");

    EXPECT_EQ(Kirvo({"uncover", Path("tree")}).nExit, 0) << standin.Log();
    EXPECT_EQ(Status("tree"), 2);
    EXPECT_EQ(Manifest(Path("tree")), sBefore);
    EXPECT_TRUE(Leftovers(standin.Work()).empty());
    EXPECT_EQ(CipherFolders(standin.Work()), 0u);
}

TEST_P(Gocryptfs, AFileHeldOpenInTheViewKeepsTheFolderCovered) {
    MakeTree(Path("tree"), 2);
    Run({"add-key"}, "k");
    Run({"cover", Path("tree")});
    const std::string sBefore = Manifest(Path("tree"));
    const int nOpen = ::open(Path("tree/f0.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nOpen, 0);
    EXPECT_NE(Kirvo({"uncover", Path("tree")}).nExit, 0);
    ::close(nOpen);
    EXPECT_NE(standin.Log().find("its view cannot be unmounted"), std::string::npos)
        << standin.Log();
    EXPECT_EQ(Status("tree"), 0);
    EXPECT_EQ(Manifest(Path("tree")), sBefore);
    EXPECT_TRUE(Leftovers(standin.Work()).empty());
}

// The cipher folder whose view is mounted on the folder, as the mount table names it.
std::string ViewSource(const std::string& sFolder) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string sLine; std::getline(table, sLine);) {
        std::istringstream fields(sLine);
        std::string sField, sPoint;
        for (int n = 0; n < 5 && fields >> sField; ++n) {
            sPoint = sField;
        }
        std::string sType, sSource;
        while (fields >> sField && sField != "-") {
        }
        fields >> sType >> sSource;
        if (sPoint == sFolder && sType == "fuse.gocryptfs") {
            return sSource;
        }
    }
    return {};
}

// The gocryptfs process that serves the view over the folder: the one started to stay,
// with -notifypid, that serves the connection it was handed for the folder's cipher folder.
pid_t ViewProcess(const std::string& sFolder) {
    const std::string sCipher = ViewSource(sFolder);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string sPid = entry.path().filename();
        if (sPid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> arguments;
        for (std::string sArgument; std::getline(file, sArgument, '\0');) {
            arguments.push_back(sArgument);
        }
        const auto serves = [](const std::string& sArgument) {
            return sArgument.rfind("-notifypid=", 0) == 0;
        };
        if (!sCipher.empty() && arguments.size() > 2 && arguments.back() == "/dev/fd/3" &&
            arguments[arguments.size() - 2] == sCipher &&
            std::any_of(arguments.begin(), arguments.end(), serves)) {
            return static_cast<pid_t>(std::stol(sPid));
        }
    }
    return -1;
}

// Killed, it leaves the mount, every call on which fails with ENOTCONN.
void KillView(const std::string& sFolder) {
    const pid_t nPid = ViewProcess(sFolder);
    ASSERT_GT(nPid, 0) << "no gocryptfs process serves " << sFolder;
    ASSERT_EQ(::kill(nPid, SIGKILL), 0);
    struct stat status {};
    for (int nTry = 0; nTry < 500 && ::stat(sFolder.c_str(), &status) == 0; ++nTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(errno, ENOTCONN);
}

TEST_P(Gocryptfs, AViewWhoseProcessIsKilledLocksItsFolderTillItIsMountedAgain) {
    MakeTree(Path("tree"), 4);
    const std::string sBefore = Manifest(Path("tree"));
    Run({"add-key"}, "k");
    Run({"cover", Path("tree")});
    ASSERT_EQ(Status("tree"), 0);
    for (const bool bRestart : {false, true}) {
        SCOPED_TRACE(bRestart ? "torbixd started again" : "the key added again");
        ASSERT_NO_FATAL_FAILURE(KillView(Path("tree")));
        if (bRestart) {
            standin.Kill();
            ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
            EXPECT_NE(standin.Log().find("the view of /tree lost its gocryptfs process; taken "
                                         "away, the folder is locked"),
                      std::string::npos)
                << standin.Log();
        }
        EXPECT_EQ(Status("tree"), 1) << "locked, not covered and open";
        EXPECT_TRUE(fs::is_empty(Path("tree")));
        EXPECT_EQ(CipherFolders(standin.Work()), 1u);
        // After a kill alone the key is still loaded: the same key added again mounts it.
        Run({"add-key", "--replace"}, "k");
        EXPECT_EQ(Status("tree"), 0) << standin.Log();
        EXPECT_EQ(Manifest(Path("tree")), sBefore);
    }
}

// The kills are timed, 45 ms apart, so that they fall across the steps of both directions,
// from before the journal to the old tree's removal; gocryptfs runs torbixd began go on
// without it then. The kill at each named step is in gocryptfs_conversion_test.cpp.
TEST_P(Gocryptfs, KillNineDuringAConversionLosesNothing) {
    MakeTree(Path("tree"), 24);
    const std::string sBefore = Manifest(Path("tree"));
    Run({"add-key"}, "k");
    int nOld = 0;
    int nNew = 0;
    for (int nDelay = 0; nDelay <= 630; nDelay += 45) {
        SCOPED_TRACE("killed after " + std::to_string(nDelay) + " ms");
        const bool bWasCovered = Status("tree") == 0;
        std::thread client([&] {
            if (bWasCovered) {
                Kirvo({"uncover", Path("tree")});
            } else {
                Kirvo({"cover", Path("tree")});
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(nDelay));
        standin.Kill();
        client.join();
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
        // A view left mounted is taken back, its key then loaded.
        Run({"add-key", "--replace"}, "k");
        const bool bCovered = Status("tree") == 0;
        EXPECT_EQ(Manifest(Path("tree")), sBefore);
        EXPECT_TRUE(Leftovers(standin.Work()).empty());
        EXPECT_EQ(CipherFolders(standin.Work()), bCovered ? 1u : 0u);
        (bCovered == bWasCovered ? nOld : nNew) += 1;
        if (HasFailure()) {
            std::cerr << standin.Log();
            return;
        }
    }
    EXPECT_GT(nOld, 0);
    EXPECT_GT(nNew, 0);
}

// How many conversions of the folder the log says have ended, done or refused.
std::size_t ConversionsEnded(const std::string& sLog, const std::string& sFolder) {
    std::size_t nEnded = 0;
    for (const char* pszEnd :
         {": covered, ", ": uncovered, ", ": cover refused", ": uncover refused"}) {
        const std::string sLine = sFolder + pszEnd;
        for (std::size_t nAt = sLog.find(sLine); nAt != std::string::npos;
             nAt = sLog.find(sLine, nAt + 1)) {
            ++nEnded;
        }
    }
    return nEnded;
}

// kirvo interrupted once the progress query shows each phase of each direction (or the
// first after it, where one passes too quickly to be seen): torbixd goes on serving, and the
// folder is whole, wholly plain or wholly covered, nothing of the conversion left.
TEST_P(Gocryptfs, AClientThatHangsUpAtAnyPhaseLeavesTorbixdServingAndTheTreeWhole) {
    MakeTree(Path("tree"), 4);
    // Entries, so that the walks before and after the swap take a while, and bytes, so that
    // the copy and the scrub do.
    for (int n = 0; n < 300; ++n) {
        std::ofstream(Path("tree/sub/deeper/small" + std::to_string(n))) << n;
    }
    for (int n = 0; n < 8; ++n) {
        std::ofstream(Path("tree/large" + std::to_string(n))) << std::string(4 << 20, 'a' + n);
    }
    const std::string sBefore = Manifest(Path("tree"));
    Run({"add-key"}, "k");
    for (const bool bCover : {true, false}) {
        std::set<int> hit;
        for (int nPhase = 0; nPhase <= 4; ++nPhase) {
            SCOPED_TRACE(std::string(bCover ? "cover" : "uncover") + ", phase " +
                         std::to_string(nPhase));
            if ((Status("tree") == 0) == bCover) {
                Run({bCover ? "uncover" : "cover", Path("tree")});
            }
            const std::size_t nEnded = ConversionsEnded(standin.Log(), "/tree");
            const pid_t nPid = standin.StartKirvo({bCover ? "cover" : "uncover", Path("tree")});
            ASSERT_GT(nPid, 0);
            // The ended conversion before it is reported until this one begins: only one
            // that runs (before the phase of its end, 5) counts.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (std::chrono::steady_clock::now() < deadline &&
                   ConversionsEnded(standin.Log(), "/tree") == nEnded) {
                const std::optional<Figures> seen = AskProgress(standin);
                if (seen && seen->nPhase >= nPhase && seen->nPhase < 5) {
                    hit.insert(seen->nPhase);
                    break;
                }
            }
            ::kill(nPid, SIGINT);
            standin.WaitKirvo(nPid, 60);
            while (ConversionsEnded(standin.Log(), "/tree") == nEnded &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(::kill(standin.Pid(), 0), 0) << "torbixd ended\n" << standin.Log();
            const int nStatus = Status("tree");
            ASSERT_TRUE(nStatus == 0 || nStatus == 2) << nStatus << standin.Log();
            EXPECT_EQ(Manifest(Path("tree")), sBefore);
            EXPECT_TRUE(Leftovers(standin.Work()).empty());
            EXPECT_EQ(CipherFolders(standin.Work()), nStatus == 0 ? 1u : 0u);
            if (HasFailure()) {
                std::cerr << standin.Log();
                return;
            }
        }
        std::string sHit;
        for (const int nHit : hit) {
            sHit += std::to_string(nHit) + " ";
        }
        // Copying and removing last long enough to be seen whatever the machine.
        EXPECT_TRUE(hit.count(1) != 0 && hit.count(4) != 0) << "phases seen: " << sHit;
    }
}

// The conversion holds its own copy of the key: a view it mounts after a del-key answered
// is taken away at once, and the cover is whole and locked.
TEST_P(Gocryptfs, AKeyDeletedDuringACoverLeavesItLocked) {
    MakeTree(Path("tree"), 4);
    for (int n = 0; n < 8; ++n) {
        std::ofstream(Path("tree/large" + std::to_string(n))) << std::string(4 << 20, 'a' + n);
    }
    const std::string sBefore = Manifest(Path("tree"));
    Run({"add-key"}, "k");
    const pid_t nPid = standin.StartKirvo({"cover", Path("tree")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (std::optional<Figures> seen;
         !(seen && seen->nPhase == 1) && std::chrono::steady_clock::now() < deadline;) {
        seen = AskProgress(standin);
    }
    Run({"del-key"});
    EXPECT_EQ(standin.WaitKirvo(nPid, 60).nExit, 0) << standin.Log();
    EXPECT_EQ(Status("tree"), 1) << standin.Log();
    EXPECT_TRUE(fs::is_empty(Path("tree")));
    EXPECT_NE(standin.Log().find("/tree was covered as its key was deleted; its view is "
                                 "unmounted, the folder locked"),
              std::string::npos)
        << standin.Log();
    Run({"add-key"}, "k");
    EXPECT_EQ(Manifest(Path("tree")), sBefore);
}

// The real gocryptfs behind a wrapper that sleeps instead of an init or a start while a
// file of that name is in the folder.
std::string HangingWrapper(const std::string& sDir) {
    std::string sReal;
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string sPart; sReal.empty() && std::getline(path, sPart, ':');) {
        if (::access((sPart + "/gocryptfs").c_str(), X_OK) == 0) {
            sReal = sPart + "/gocryptfs";
        }
    }
    fs::create_directories(sDir);
    std::ofstream(sDir + "/gocryptfs") << "#!/bin/sh\n"
                                       << "case \"$1\" in -init) run=init ;; *) run=mount ;; esac\n"
                                       << "[ -e " << sDir << "/hang-$run ] && exec sleep 600\n"
                                       << "exec " << sReal << " \"$@\"\n";
    fs::permissions(sDir + "/gocryptfs", fs::perms::owner_all);
    return sDir;
}

// A gocryptfs that never answers delays no other client: an empty folder's cover and a
// conversion wait for it off the event loop, and are refused once it is killed at its time
// limit, the folder as it was; an add-key waits a moment for its covers' views, and a view
// whose start is killed stays locked.
TEST_P(Gocryptfs, AHangingGocryptfsIsKilledAtItsLimitAndDelaysNoOtherClient) {
    if (GetParam() != std::string("tmpfs")) {
        GTEST_SKIP() << "the wait does not depend on the filesystem: run on tmpfs alone";
    }
    const std::string sBin = HangingWrapper(standin.Root() + "/bin");
    ASSERT_EQ(standin.Stop(), 0);
    ASSERT_EQ(standin.Start({"--backend", "gocryptfs"},
                            {"/usr/bin/env", "PATH=" + sBin + ":" + std::getenv("PATH")}),
              "");
    fs::create_directories(Path("empty"));
    fs::create_directories(Path("plain"));
    fs::create_directories(Path("kept"));
    MakeTree(Path("tree"), 2);
    const std::string sTree = Manifest(Path("tree"));
    Run({"add-key"}, "k");
    Run({"cover", Path("kept")});
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point since) {
        return std::chrono::duration<double>(Clock::now() - since).count();
    };
    for (const auto& [sHang, sFolder] : {std::pair<std::string, std::string>{"mount", "empty"},
                                         {"mount", "tree"},
                                         {"init", "tree"}}) {
        SCOPED_TRACE(sHang + " hangs, covering " + sFolder);
        std::ofstream(sBin + "/hang-" + sHang).flush();
        const auto start = Clock::now();
        const pid_t nPid = standin.StartKirvo({"cover", Path(sFolder)});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto asked = Clock::now();
        EXPECT_EQ(Status("plain"), 2);
        EXPECT_EQ(Status(sFolder), 2) << "answered as before the cover";
        EXPECT_LT(seconds(asked), 2.0) << "another client waited";
        const KirvoRun run = standin.WaitKirvo(nPid, 60);
        EXPECT_NE(run.nExit, 0);
        EXPECT_GT(seconds(start), 9.0);
        EXPECT_LT(seconds(start), 30.0);
        fs::remove(sBin + "/hang-" + sHang);
        EXPECT_NE(standin.Log().find("gocryptfs did not answer within 10 s, and was killed"),
                  std::string::npos)
            << standin.Log();
        EXPECT_EQ(Status(sFolder), 2);
        EXPECT_EQ(Manifest(Path(sFolder)), sFolder == "tree" ? sTree : Manifest(Path("plain")));
        EXPECT_TRUE(Leftovers(standin.Work()).empty());
        EXPECT_EQ(CipherFolders(standin.Work()), 1u) << "the one of kept alone";
    }

    Run({"del-key"});
    std::ofstream(sBin + "/hang-mount").flush();
    const auto start = Clock::now();
    Run({"add-key"}, "k");
    EXPECT_LT(seconds(start), 3.0) << "the add-key waited for the view";
    EXPECT_EQ(Status("plain"), 2);
    EXPECT_EQ(Status("kept"), 1);
    EXPECT_LT(seconds(start), 4.0) << "another client waited";
    std::this_thread::sleep_for(std::chrono::seconds(11) - (Clock::now() - start));
    EXPECT_EQ(Status("kept"), 1);
    EXPECT_NE(standin.Log().find("/kept stays locked: gocryptfs did not answer"), std::string::npos)
        << standin.Log();
    fs::remove(sBin + "/hang-mount");
    Run({"add-key", "--replace"}, "k");
    EXPECT_EQ(Status("kept"), 0) << standin.Log();
}

INSTANTIATE_TEST_SUITE_P(Filesystems, Gocryptfs, testing::Values("tmpfs", "xfs", "btrfs"),
                         [](const auto& param) { return std::string(param.param); });

} // namespace
