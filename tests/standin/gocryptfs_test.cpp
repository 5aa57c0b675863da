// torbixd's gocryptfs back end with the real gocryptfs: tmpfs, and xfs and btrfs images
// loop-mounted in this test program's private mount namespace, served by torbixd and
// driven through kirvo and the real library.
#include "encrypting_volume.h"
#include "mount_sandbox.h"
#include "standin_fixture.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

KIRVO_USE_MOUNT_SANDBOX();

namespace {

// The covers folder torbixd keeps at a gocryptfs volume's root.
constexpr const char* kCoversName = ".torbixd-covers";

namespace fs = std::filesystem;
using standin_test::EncryptingVolume;
using standin_test::KirvoRun;
using standin_test::MakeTree;
using standin_test::Manifest;
using standin_test::ReadAll;
using standin_test::StandinFixture;
using standin_test::UserNames;

class Gocryptfs : public testing::TestWithParam<const char*> {
protected:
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
    std::unique_ptr<EncryptingVolume> volume;
};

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

// The gocryptfs process that serves the view over the folder: the one started to stay,
// with -notifypid, whose last argument is where it mounts.
pid_t ViewProcess(const std::string& sFolder) {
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
        if (arguments.size() > 2 && arguments.back() == sFolder &&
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
    EXPECT_TRUE(fs::is_empty(Path("fresh")));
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

INSTANTIATE_TEST_SUITE_P(Filesystems, Gocryptfs, testing::Values("tmpfs", "xfs", "btrfs"),
                         [](const auto& param) { return std::string(param.param); });

} // namespace
