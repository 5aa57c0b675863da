// torbixd's gocryptfs back end with the real gocryptfs: tmpfs, and xfs and btrfs images
// loop-mounted in this test program's private mount namespace, served by torbixd and
// driven through kirvo and the real library.
#include "encrypting_volume.h"
#include "mount_lines.h"
#include "mount_sandbox.h"
#include "standin_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

// Drives a running torbixd through kirvo commands on tmpfs, xfs and btrfs, and judges it from
// outside by the reported status, the files seen through the views, the raw bytes of the volume
// and the log. The fixture mounts a fresh filesystem on the work folder before torbixd starts, and
// takes the views down before that filesystem. The tests then end torbixd, its view processes or
// both at chosen moments, start it again and add the key again. What must hold throughout is that
// the folder's contents come back whole once it is open or uncovered.
KIRVO_USE_MOUNT_SANDBOX();

namespace {

// The covers folder torbixd keeps at a gocryptfs volume's root.
constexpr const char* kCoversName = ".torbixd-covers";

namespace fs = std::filesystem;
using standin_test::AskProgress;
using standin_test::EncryptingVolume;
using standin_test::Figures;
using standin_test::KirvoRun;
using standin_test::KirvoSession;
using standin_test::MakeTree;
using standin_test::Manifest;
using standin_test::ReadAll;
using standin_test::StandinFixture;
using standin_test::UserNames;

class Gocryptfs : public testing::TestWithParam<const char*>, public KirvoSession {
protected:
    using KirvoSession::Run; // not the test's own
    void SetUp() override {
        KIRVO_REQUIRE_MOUNT_SANDBOX();
        std::string sWhyNot;
        volume = EncryptingVolume::Make({"gocryptfs", GetParam()}, standin.Work(),
                                        standin.Root() + "/image", sWhyNot);
        if (!volume) {
            GTEST_SKIP() << sWhyNot;
        }
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
    }
    // The views and the filesystem go before torbixd does.
    void TearDown() override { volume.reset(); }

    // The device sockets torbixd serves, TORBIX aside.
    std::size_t VolumeDevices() const {
        std::size_t nDevices = 0;
        for (const auto& entry : fs::directory_iterator(standin.Devices())) {
            nDevices += entry.path().filename().string().rfind("Volume{", 0) == 0 ? 1 : 0;
        }
        return nDevices;
    }

    // No conversion's spare folder or copy is left at the volume's root.
    bool NoLeftovers() const {
        const std::set<std::string> names = standin_test::UserNames(standin.Work());
        return std::none_of(names.begin(), names.end(), [](const std::string& sName) {
            return sName.rfind(".torbixd-conversion-", 0) == 0;
        });
    }

    // Locked: the folder shows its cipher folder, read-only, and none of its plain names.
    bool ShowsLocked(const std::string& sBelow) const {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Path(sBelow), error)) {
            names.insert(entry.path().filename());
        }
        const int nMade = ::open(Path(sBelow + "/written-while-locked").c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool bRefused = nMade < 0 && errno == EROFS;
        if (nMade >= 0) {
            ::close(nMade);
        }
        return bRefused && names.count("gocryptfs.diriv") != 0 &&
               std::none_of(names.begin(), names.end(), [](const std::string& sName) {
                   return sName.find(".txt") != std::string::npos || sName.rfind("sub", 0) == 0;
               });
    }

    std::unique_ptr<EncryptingVolume> volume;
};

// A locked folder takes nothing: its placeholder, the cipher folder bound read-only, shows
// encrypted names and refuses every write, so nothing lands on the disk in plaintext; the
// key then opens the folder with its files, and status says the truth at each step, after
// a kill and a stop too.
TEST_P(Gocryptfs, ALockedFolderRefusesWritesAndTheKeyOpensItWithItsFiles) {
    fs::create_directories(Path("locked"));
    Run({"add-key"}, "k");
    Run({"cover", Path("locked")});
    std::ofstream(Path("locked/kept.txt")) << "written while open";
    Run({"del-key"});
    EXPECT_EQ(Status("locked"), 1);
    EXPECT_TRUE(ShowsLocked("locked"));
    EXPECT_FALSE(volume->Holds("written while locked"));
    const std::vector<std::pair<const char*, std::function<void()>>> restarts = {
        {"killed", [&] { standin.Kill(); }},
        {"stopped", [&] { ASSERT_EQ(standin.Stop(), 0); }},
    };
    for (const auto& [pszHow, restart] : restarts) {
        SCOPED_TRACE(pszHow);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
        EXPECT_EQ(Status("locked"), 1) << standin.Log();
        EXPECT_TRUE(ShowsLocked("locked"));
        Run({"add-key"}, "k");
        EXPECT_EQ(Status("locked"), 0) << standin.Log();
        EXPECT_EQ(ReadAll(Path("locked/kept.txt")), "written while open");
        if (std::string(pszHow) == "killed") {
            Run({"del-key"});
        }
    }
    // Nothing mounted, as after a boot: torbixd puts the placeholder back itself.
    ASSERT_EQ(standin.Stop(), 0);
    for (const standin_test::MountLine& mount : standin_test::MountsBelow(standin.Work())) {
        if (mount.sPoint != standin.Work()) {
            ASSERT_EQ(::umount2(mount.sPoint.c_str(), 0), 0) << mount.sPoint;
        }
    }
    EXPECT_TRUE(fs::is_empty(Path("locked"))) << "nothing is mounted";
    ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
    EXPECT_EQ(Status("locked"), 1) << standin.Log();
    EXPECT_TRUE(ShowsLocked("locked"));
    Run({"add-key"}, "k");
    EXPECT_EQ(ReadAll(Path("locked/kept.txt")), "written while open");

    // Locked, an uncover that finds files to convert is refused and the placeholder is
    // back; one of an empty cover takes it off, and the folder is plain again.
    Run({"del-key"});
    EXPECT_NE(Kirvo({"uncover", Path("locked")}).nExit, 0);
    EXPECT_TRUE(ShowsLocked("locked")) << standin.Log();
    Run({"add-key"}, "k");
    fs::remove(Path("locked/kept.txt"));
    Run({"del-key"});
    Run({"uncover", Path("locked")});
    EXPECT_EQ(Status("locked"), 2);
    std::ofstream(Path("locked/plain.txt")) << "plain now";
    EXPECT_EQ(ReadAll(Path("locked/plain.txt")), "plain now");
    EXPECT_EQ(volume->CoverMarks(), 0u);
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
    EXPECT_TRUE(ShowsLocked("kept"));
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
    EXPECT_TRUE(ShowsLocked("kept"));

    Run({"add-key"}, "k");
    restart();
    EXPECT_NE(Kirvo({"cover", Path("other")}).nExit, 0);
    EXPECT_NE(standin.Log().find("key 1 is held only by the views taken back from before"),
              std::string::npos)
        << standin.Log();
    Run({"add-key", "--replace"}, "another key");
    EXPECT_EQ(Status("kept"), 1) << standin.Log();
    EXPECT_TRUE(ShowsLocked("kept"));
    EXPECT_NE(standin.Log().find("/kept stays locked: the key does not open the cipher folder"),
              std::string::npos)
        << standin.Log();

    Run({"add-key", "--replace"}, "k");
    restart();
    ASSERT_EQ(standin.Stop(), 0);
    ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
    EXPECT_EQ(Status("kept"), 1) << standin.Log();
    Run({"add-key"}, "k");
    EXPECT_EQ(ReadAll(Path("kept/file.txt")), "still here");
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
    EXPECT_EQ(UserNames(standin.Work()), std::set<std::string>{"tree"});
}

// The cipher folder whose view is mounted on the folder, as the mount table names it.
std::string ViewSource(const std::string& sFolder) {
    for (const standin_test::MountLine& mount : standin_test::MountsBelow(sFolder)) {
        if (mount.sPoint == sFolder && mount.sType == "fuse.gocryptfs") {
            return mount.sSource;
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
    // A look under way as the process died is aborted; the next finds no one serving.
    struct stat status {};
    for (int nTry = 0;
         nTry < 500 && (::stat(sFolder.c_str(), &status) == 0 || errno == ECONNABORTED); ++nTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(errno, ENOTCONN);
}

// Whether the process has ended: gone, or a zombie that nobody reaped yet.
bool Ended(pid_t nPid) {
    std::string sStat;
    std::getline(std::ifstream("/proc/" + std::to_string(nPid) + "/stat"), sStat);
    const std::size_t nEnd = sStat.rfind(')');
    return nEnd == std::string::npos || nEnd + 2 >= sStat.size() || sStat[nEnd + 2] == 'Z';
}

// A process that entered a mount namespace of its own while the key was loaded holds its
// own copy of the view: del-key ends the view's FUSE connection, so the copy reads no more,
// and the view's gocryptfs process ends.
TEST_P(Gocryptfs, DelKeyStopsAReaderInAnotherMountNamespace) {
    fs::create_directories(Path("shared"));
    Run({"add-key"}, "k");
    Run({"cover", Path("shared")});
    std::ofstream(Path("shared/words.txt")) << "read from another namespace";
    const pid_t nView = ViewProcess(Path("shared"));
    ASSERT_GT(nView, 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t nReader = ::fork();
    if (nReader == 0) {
        // As unshare -m does: a namespace of its own, its mounts private copies.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(2);
        }
        const int nFile = ::open(Path("shared/words.txt").c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[64];
        for (bool bFirst = true;; bFirst = false) {
            const ssize_t nRead = nFile < 0 ? -1 : ::pread(nFile, buffer, sizeof buffer, 0);
            const int nError = nRead < 0 ? errno : 0;
            if (bFirst || nRead < 0) {
                [[maybe_unused]] const ssize_t n = ::write(report[1], &nError, sizeof nError);
            }
            if (nRead < 0) {
                ::_exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::close(report[1]);
    int nError = -1;
    ASSERT_EQ(::read(report[0], &nError, sizeof nError), static_cast<ssize_t>(sizeof nError));
    ASSERT_EQ(nError, 0) << "the reader reads the view at first: " << std::strerror(nError);

    const KirvoRun deleted = Kirvo({"del-key"});
    EXPECT_EQ(deleted.nExit, 0) << deleted.sErr << standin.Log();
    nError = 0;
    pollfd ended{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 5000), 1) << "the reader in its own namespace reads on";
    ASSERT_EQ(::read(report[0], &nError, sizeof nError), static_cast<ssize_t>(sizeof nError));
    EXPECT_NE(nError, 0);
    ::close(report[0]);
    ::kill(nReader, SIGKILL);
    ::waitpid(nReader, nullptr, 0);
    for (int nTry = 0; nTry < 250 && !Ended(nView); ++nTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(Ended(nView)) << "the view's gocryptfs process runs on";
    EXPECT_EQ(Status("shared"), 1);
    EXPECT_TRUE(ShowsLocked("shared"));
}

// Anyone may make a FUSE mount whose source names a cipher folder: a user's own gocryptfs
// with -fsname forged so is never served as a view, never holds a key up with a file open
// in it, is never uncovered, and is never taken back as a key loaded after a restart.
TEST_P(Gocryptfs, AForgedGocryptfsMountOfAnotherUserIsNeverTakenForAView) {
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/fusermount3", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv and fusermount3 to mount as another user";
    }
    constexpr uid_t kForger = 65534; // nobody: fusermount3 wants a user by name
    ASSERT_EQ(::chmod(standin.Root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(standin.Work().c_str(), 0755), 0);
    fs::create_directories(Path("victim"));
    Run({"add-key"}, "k");
    Run({"cover", Path("victim")});
    std::ofstream(Path("victim/secret.txt")) << "the victim's";
    const std::string sVictimCipher = ViewSource(Path("victim"));
    ASSERT_FALSE(sVictimCipher.empty());

    const std::string sOwn = standin.Root() + "/forger";
    for (const std::string& sDir : {sOwn, sOwn + "/cipher", Path("forged")}) {
        fs::create_directories(sDir);
        ASSERT_EQ(::chown(sDir.c_str(), kForger, kForger), 0);
    }
    std::ofstream(sOwn + "/password") << "the forger's own";
    ASSERT_EQ(::chown((sOwn + "/password").c_str(), kForger, kForger), 0);
    const std::string sAs = "setpriv --reuid nobody --regid nogroup --clear-groups ";
    ASSERT_EQ(std::system((sAs + "gocryptfs -init -q -scryptn 10 -passfile " + sOwn + "/password " +
                           sOwn + "/cipher >/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(
        std::system((sAs + "gocryptfs -q -passfile " + sOwn + "/password -fsname " + sVictimCipher +
                     " " + sOwn + "/cipher " + Path("forged") + " >/dev/null 2>&1")
                        .c_str()),
        0);
    ASSERT_EQ(ViewSource(Path("forged")), sVictimCipher) << "the forgery names the victim's";
    ASSERT_EQ(std::system((sAs + "sh -c 'echo forged > " + Path("forged/held.txt") + "'").c_str()),
              0);
    // A file the forger holds open in its mount.
    const pid_t nHolder = ::fork();
    if (nHolder == 0) {
        if (::setresgid(kForger, kForger, kForger) != 0 ||
            ::setresuid(kForger, kForger, kForger) != 0 ||
            ::open(Path("forged/held.txt").c_str(), O_RDONLY | O_CLOEXEC) < 0) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_NE(Status("forged"), 0) << "served as a view with its key loaded";
    EXPECT_NE(Kirvo({"uncover", Path("forged")}).nExit, 0);
    EXPECT_EQ(volume->CoverMarks(), 1u) << "the victim's cipher folder is gone";
    const KirvoRun deleted = Kirvo({"del-key"});
    EXPECT_EQ(deleted.nExit, 0) << "held up by the forgery: " << deleted.sErr << standin.Log();
    EXPECT_EQ(Status("victim"), 1);
    for (const char* pszDelete : {"del-key", "delete-all-keys"}) {
        SCOPED_TRACE(pszDelete);
        standin.Kill();
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
        EXPECT_EQ(Status("victim"), 1) << standin.Log();
        const KirvoRun none = Kirvo({pszDelete});
        EXPECT_EQ(none.nExit, 0) << none.sErr;
        if (std::string(pszDelete) == "del-key") {
            EXPECT_NE(none.sOut.find("no key was loaded"), std::string::npos)
                << "a key is said held by the forgery: " << none.sOut;
        }
    }
    EXPECT_EQ(standin.Log().find("/forged"), std::string::npos) << standin.Log();
    Run({"add-key"}, "k");
    EXPECT_EQ(ReadAll(Path("victim/secret.txt")), "the victim's");
    EXPECT_EQ(ViewSource(Path("forged")), sVictimCipher) << "the forgery is left alone";
    ::kill(nHolder, SIGKILL);
    ::waitpid(nHolder, nullptr, 0);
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
        EXPECT_TRUE(ShowsLocked("tree"));
        EXPECT_EQ(volume->CoverMarks(), 1u);
        // After a kill alone the key is still loaded: the same key added again mounts it.
        Run({"add-key", "--replace"}, "k");
        EXPECT_EQ(Status("tree"), 0) << standin.Log();
        EXPECT_EQ(Manifest(Path("tree")), sBefore);
    }
}

// Whoever may write the volume's root may put its own entry under the covers folder's
// name before torbixd makes it: torbixd still starts and serves the volume, refuses covers
// there saying what to remove, and covers again once it is gone.
TEST_P(Gocryptfs, APlantedCoversFolderCostsOnlyCoversOnItsVolume) {
    ASSERT_EQ(::chmod(standin.Work().c_str(), 01777), 0);
    const std::string sCovers = Path(kCoversName);
    const std::vector<std::pair<const char*, std::function<void()>>> plants = {
        {"a folder of another user's",
         [&] {
             fs::create_directory(sCovers);
             ASSERT_EQ(::chown(sCovers.c_str(), 4242, 4242), 0);
             ASSERT_EQ(::chmod(sCovers.c_str(), 0700), 0);
         }},
        {"a symbolic link", [&] { fs::create_directory_symlink("/usr/local/sbin", sCovers); }},
    };
    fs::create_directories(Path("folder"));
    for (const auto& [pszPlant, plant] : plants) {
        SCOPED_TRACE(pszPlant);
        ASSERT_EQ(standin.Stop(), 0);
        ASSERT_NO_FATAL_FAILURE(plant());
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
        Run({"add-key"}, "k");
        const KirvoRun refused = Kirvo({"cover", Path("folder")});
        EXPECT_NE(refused.nExit, 0);
        EXPECT_NE(refused.sErr.find(std::string(kCoversName) + " at the volume's root"),
                  std::string::npos)
            << refused.sErr;
        EXPECT_EQ(Status("folder"), 2);
        fs::remove(sCovers);
        Run({"cover", Path("folder")});
        EXPECT_EQ(Status("folder"), 0);
        Run({"uncover", Path("folder")});
        fs::remove_all(sCovers);
    }
}

// A cover is a gocryptfs process and a mount: a user who is not root has at most 64 on a
// volume, and is told so; root is not held to it.
TEST_P(Gocryptfs, AUserWhoIsNotRootHasABoundedNumberOfCovers) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv to run a client as nobody";
    }
    constexpr uid_t kMember = 65534;
    ASSERT_EQ(standin.Stop(), 0);
    ::chmod(standin.Root().c_str(), 0755);
    ::chmod(standin.Work().c_str(), 0755);
    ASSERT_EQ(standin.Start({"--backend", "gocryptfs", "--group", "nogroup"}), "");
    ::chmod(standin.Devices().c_str(), 0755);
    const auto member = [&](const std::vector<std::string>& arguments) {
        return standin.Kirvo(
            arguments, "k",
            {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"});
    };
    Run({"add-key"}, "k");
    for (const char* pszFolder : {"first", "one_too_many", "roots"}) {
        fs::create_directories(Path(pszFolder));
        ASSERT_EQ(
            ::chown(Path(pszFolder).c_str(), std::string(pszFolder) == "roots" ? 0 : kMember, 0),
            0);
    }
    const KirvoRun first = member({"cover", Path("first")});
    ASSERT_EQ(first.nExit, 0) << first.sOut << first.sErr << standin.Log();
    // 63 more of the member's covers, as the covers folder records them, under a key that
    // is not loaded.
    for (int n = 0; n < 63; ++n) {
        char szName[33];
        std::snprintf(szName, sizeof szName, "%032x", n + 1);
        const std::string sCipher = Path(std::string(kCoversName) + "/" + szName);
        fs::create_directory(sCipher);
        const std::string sFolder = "/elsewhere" + std::to_string(n);
        ASSERT_EQ(::setxattr(sCipher.c_str(), "trusted.torbixd.folder", sFolder.data(),
                             sFolder.size(), 0),
                  0);
        ASSERT_EQ(::setxattr(sCipher.c_str(), "trusted.torbixd.key", "7", 1, 0), 0);
        ASSERT_EQ(::chown(sCipher.c_str(), kMember, kMember), 0);
    }
    const KirvoRun refused = member({"cover", Path("one_too_many")});
    EXPECT_NE(refused.nExit, 0);
    EXPECT_NE(refused.sErr.find("error 1816"), std::string::npos) << refused.sErr;
    EXPECT_NE(refused.sErr.find("uid 65534 has 64 covers on the volume, the most one user may "
                                "have"),
              std::string::npos)
        << refused.sErr;
    EXPECT_EQ(Status("one_too_many"), 2);
    Run({"cover", Path("roots")});
    EXPECT_EQ(Status("roots"), 0);
}

// The same key is no error: added twice, or again after torbixd was killed, it changes
// nothing (the view taken back is not mounted anew, so nothing locks even for a moment),
// and every command agrees afterwards.
TEST_P(Gocryptfs, TheSameKeyAgainIsLoadedAndEveryCommandAgreesAfterAKill) {
    MakeTree(Path("old"), 4);
    const std::string sBefore = Manifest(Path("old"));
    KirvoRun run = Kirvo({"add-key"}, "k");
    EXPECT_EQ(run.sOut, "key added\n") << run.sErr;
    run = Kirvo({"add-key"}, "k");
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "key already loaded\n");
    Run({"cover", Path("old")});
    for (int nKill = 0; nKill < 2; ++nKill) {
        SCOPED_TRACE("kill " + std::to_string(nKill));
        standin.Kill();
        ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
        EXPECT_EQ(Status("old"), 0);
        const pid_t nView = ViewProcess(Path("old"));
        run = Kirvo({"add-key"}, "k");
        EXPECT_EQ(run.nExit, 0) << run.sErr << standin.Log();
        EXPECT_EQ(run.sOut, "key loaded again\n");
        EXPECT_EQ(ViewProcess(Path("old")), nView) << "the view taken back stays";
    }
    const std::string sLog = standin.Log();
    EXPECT_NE(sLog.find("key 1 loaded again: the key held from before torbixd started"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find("replaced with another key"), std::string::npos) << sLog;

    fs::create_directories(Path("fresh"));
    Run({"cover", Path("fresh")});
    std::ofstream(Path("fresh/b.txt")) << "beta";
    Run({"uncover", Path("old")});
    EXPECT_EQ(Status("old"), 2);
    EXPECT_EQ(Manifest(Path("old")), sBefore);
    Run({"del-key"});
    EXPECT_EQ(Status("fresh"), 1);
    EXPECT_TRUE(ShowsLocked("fresh"));
}

// gocryptfs tells whether the key opens each cover's config: a key that opens none is
// refused until asked for, and --replace says what it locks.
TEST_P(Gocryptfs, AWrongKeyIsRefusedSayingSoAndReplacingSaysWhatLocks) {
    fs::create_directories(Path("a"));
    fs::create_directories(Path("b"));
    Run({"add-key"}, "right");
    Run({"cover", Path("a")});
    Run({"cover", Path("b")});
    std::ofstream(Path("a/note.txt")) << "kept";
    Run({"del-key"});

    const std::string sWrong = "a wrong gocryptfs key " + std::to_string(::getpid());
    KirvoRun run = Kirvo({"--json", "add-key"}, sWrong);
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sOut.find(R"("code":86,"name":"ERROR_INVALID_PASSWORD")"), std::string::npos)
        << run.sOut;
    EXPECT_NE(run.sOut.find("the key opens none of the 2 folders covered with key 1"),
              std::string::npos)
        << run.sOut;
    EXPECT_EQ(Status("a"), 1);
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sWrong), 1u) << "kept for an add-key";
    EXPECT_EQ(Kirvo({"del-key"}).sOut, "no key was loaded\n") << "the check added nothing";
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sWrong), 0u) << "and left no copy";
    EXPECT_EQ(volume->CoverMarks(), 2u);

    run = Kirvo({"add-key"}, "right");
    EXPECT_EQ(run.sOut, "key added\n") << run.sErr;
    EXPECT_EQ(ReadAll(Path("a/note.txt")), "kept");
    run = Kirvo({"add-key", "--replace"}, sWrong);
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "key replaced: the 2 folders covered lock until their key is added "
                        "again\n");
    EXPECT_EQ(Status("a"), 1);
    // A new cover under the new key, and the old key opens only the old ones.
    fs::create_directories(Path("c"));
    Run({"cover", Path("c")});
    run = Kirvo({"add-key", "--replace"}, "right");
    EXPECT_EQ(run.sOut, "key replaced: 1 of the 3 folders covered locks until its key is "
                        "added again\n");
    EXPECT_EQ(ReadAll(Path("a/note.txt")), "kept");
}

// torbixd killed while kirvo waits on a conversion: kirvo says so, not a guess at a key;
// the next start puts the folder back whole.
TEST_P(Gocryptfs, TorbixdKilledDuringALongCoverIsNamed) {
    MakeTree(Path("big"), 400);
    const std::string sBefore = Manifest(Path("big"));
    Run({"add-key"}, "k");
    const pid_t nKirvo = standin.StartKirvo({"cover", Path("big")});
    ASSERT_GT(nKirvo, 0);
    bool bBegun = false;
    for (int nTry = 0; nTry < 2000 && !bBegun; ++nTry) {
        bBegun = standin.Log().find("cover begun") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(bBegun) << standin.Log();
    standin.Kill();
    const KirvoRun run = standin.WaitKirvo(nKirvo);
    EXPECT_EQ(run.nExit, 1) << run.sErr;
    EXPECT_NE(run.sErr.find(Path("big") + ": torbixd stopped during the call"), std::string::npos)
        << run.sErr;
    EXPECT_EQ(run.sErr.find("add-key"), std::string::npos) << run.sErr;
    ASSERT_EQ(standin.Start({"--backend", "gocryptfs"}), "");
    Run({"add-key"}, "k");
    EXPECT_EQ(Manifest(Path("big")), sBefore);
    EXPECT_EQ(standin_test::UserNames(standin.Work()), std::set<std::string>{"big"});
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
            EXPECT_TRUE(NoLeftovers());
            EXPECT_EQ(volume->CoverMarks(), nStatus == 0 ? 1u : 0u);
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
    EXPECT_TRUE(ShowsLocked("tree"));
    EXPECT_NE(standin.Log().find("/tree was covered as its key was deleted; its view is "
                                 "unmounted, the folder locked"),
              std::string::npos)
        << standin.Log();
    Run({"add-key"}, "k");
    EXPECT_EQ(Manifest(Path("tree")), sBefore);
}

// The real gocryptfs behind a wrapper that sleeps instead of an init or a start while a
// file of that name is in the folder; the key check's runs (-fsck) go through.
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
                                       << "case \"$1\" in -init) run=init ;; -fsck) run=check ;; "
                                          "*) run=mount ;; esac\n"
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
        EXPECT_TRUE(NoLeftovers());
        EXPECT_EQ(volume->CoverMarks(), 1u) << "the one of kept alone";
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

// The filesystem's name becomes the last part of the test's name, so a run can be limited to one,
// as in a filter that ends in /xfs.
INSTANTIATE_TEST_SUITE_P(Filesystems, Gocryptfs, testing::Values("tmpfs", "xfs", "btrfs"),
                         [](const auto& param) { return std::string(param.param); });

} // namespace
