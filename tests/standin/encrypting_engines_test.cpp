// Every back end that encrypts, on each filesystem it serves, driven alike through kirvo and
// the real library: what each command does, seen beneath torbixd; covers that outlive a
// restart; and conversions that lose nothing when torbixd is killed in the middle.
#include "encrypted_volume.h"
#include "encrypting_volume.h"
#include "ext4_volume.h"
#include "hex.h"
#include "mount_sandbox.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

KIRVO_USE_MOUNT_SANDBOX();

namespace {

namespace fs = std::filesystem;
using kirvo::test::Names;
using standin_test::EncryptingVolume;
using standin_test::Engine;
using standin_test::FolderFrame;
using standin_test::Hex;
using standin_test::KirvoRun;
using standin_test::KirvoSession;
using standin_test::StandinFixture;

void WriteFile(const std::string& sPath, const std::string& sText) {
    std::ofstream(sPath, std::ios::binary) << sText;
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

class EncryptingEngines : public testing::TestWithParam<Engine>, public KirvoSession {
protected:
    using KirvoSession::Run; // not the test's own
    void SetUp() override {
        KIRVO_REQUIRE_MOUNT_SANDBOX();
        std::string sWhyNot;
        volume =
            EncryptingVolume::Make(GetParam(), standin.Work(), standin.Root() + "/image", sWhyNot);
        if (!volume) {
            GTEST_SKIP() << sWhyNot;
        }
        // Open to all on the way down, so that only a covered folder's own mode can keep
        // another user out.
        ASSERT_EQ(::chmod(standin.Root().c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    // The volume, and any view on it, goes before torbixd does.
    void TearDown() override { volume.reset(); }

    void Start() { ASSERT_EQ(standin.Start({"--backend", GetParam().pszBackend}), ""); }
    // One frame to the volume's device and its whole reply. Named from the log: gocryptfs
    // serves each view as a volume of its own beside it.
    std::vector<std::uint8_t> Ask(const std::vector<std::uint8_t>& frame, std::size_t nReply) {
        const std::string sLog = standin.Log();
        const std::string sAttached = "attached " + standin.Work() + "/ as ";
        const std::size_t nAt = sLog.find(sAttached);
        if (nAt == std::string::npos) {
            ADD_FAILURE() << "the volume's device is not in the log:\n" << sLog;
            return {};
        }
        const std::size_t nFrom = nAt + sAttached.size();
        standin_test::RawClient client(standin.Devices() + "/" +
                                       sLog.substr(nFrom, sLog.find(' ', nFrom) - nFrom));
        client.Send(frame);
        client.EndSending(); // so that a shorter reply than expected ends the wait
        return client.Receive(nReply);
    }
    // Locked: none of the folder's plain names shows and no file in it reads, whatever the
    // back end still lists.
    void ExpectLocked(const std::string& sBelow, const std::set<std::string>& plain) {
        EXPECT_EQ(Status(sBelow), 1) << sBelow << "\n" << standin.Log();
        std::size_t nListed = 0;
        for (const auto& entry : fs::directory_iterator(Path(sBelow))) {
            ++nListed;
            EXPECT_EQ(plain.count(entry.path().filename()), 0u) << entry.path();
            if (entry.is_regular_file() && volume->LockedFilesFailToOpen()) {
                int nError = 0;
                kirvo_cli::ReadText(entry.path(), nError);
                EXPECT_EQ(nError, ENOKEY) << entry.path();
            }
        }
        EXPECT_EQ(nListed, volume->LockedEntries(plain.size())) << sBelow;
        // Nothing written there lands on the disk in plaintext.
        const int nMade = ::open(Path(sBelow + "/written-while-locked").c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const int nError = nMade < 0 ? errno : 0;
        EXPECT_LT(nMade, 0) << sBelow;
        EXPECT_EQ(nError, volume->LockedWriteError()) << sBelow;
        if (nMade >= 0) {
            ::close(nMade);
        }
    }
    // The user's names alone at the volume's root, no journal in the state directory, and
    // the back end's mark on each covered folder and no other.
    void ExpectNothingLeft(const std::set<std::string>& names, std::size_t nCovered) {
        EXPECT_EQ(standin_test::UserNames(standin.Work()), names);
        EXPECT_FALSE(standin_test::HoldsAJournal(standin.State()));
        EXPECT_EQ(volume->CoverMarks(), nCovered);
    }
    void ExpectOwnerAndMode(const std::string& sBelow, uid_t nOwner, gid_t nGroup, mode_t nMode) {
        struct stat status {};
        ASSERT_EQ(::stat(Path(sBelow).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, nOwner);
        EXPECT_EQ(status.st_gid, nGroup);
        EXPECT_EQ(status.st_mode & 07777, nMode);
    }

    // torbixd again, serving the members of nogroup too: kirvo as nobody, one of them.
    void StartWithMembers() {
        ASSERT_EQ(standin.Stop(), 0);
        ::chmod(standin.Work().c_str(), 0755);
        ASSERT_EQ(standin.Start({"--backend", GetParam().pszBackend, "--group", "nogroup"}), "");
        ::chmod(standin.Devices().c_str(), 0755);
    }
    KirvoRun Member(const std::vector<std::string>& arguments) {
        return standin.Kirvo(
            arguments, "k",
            {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"});
    }

    std::unique_ptr<EncryptingVolume> volume;
};

// A process that holds the file open for reading until it is killed; its pid.
pid_t HoldOpen(const std::string& sPath) {
    const pid_t nPid = ::fork();
    if (nPid == 0) {
        const int nFd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (nFd < 0) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    return nPid;
}

void EndHolder(pid_t nPid) {
    ::kill(nPid, SIGKILL);
    ::waitpid(nPid, nullptr, 0);
}

TEST_P(EncryptingEngines, EveryCommandHasItsRealEffect) {
    fs::create_directories(Path("reports"));
    fs::create_directories(Path("plain"));
    ASSERT_EQ(::chown(Path("reports").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(Path("reports").c_str(), 0750), 0);
    ASSERT_NO_FATAL_FAILURE(standin_test::MakeTree(Path("tree"), 8));
    const std::string sTree = standin_test::Manifest(Path("tree"));
    const std::set<std::string> treeNames = Names(Path("tree"));
    const std::set<std::string> allNames = {"plain", "reports", "tree"};
    const std::string sSecret = "the words of a covered file, 5d2b";
    const std::string sPlain = "the words of a plain file, 8e4f";
    const std::string sKey = "an encrypting engine's test key";

    // Covered: an empty folder, and one that holds files, converted whole.
    Run({"add-key"}, sKey);
    Run({"cover", Path("reports")});
    // On a filesystem that writes anew, the answer says the old plaintext may remain.
    const KirvoRun converted = Kirvo({"--json", "cover", Path("tree")});
    ASSERT_EQ(converted.nExit, 0) << converted.sErr << standin.Log();
    EXPECT_EQ(converted.sOut.find("\"plaintext_may_remain\":true") != std::string::npos,
              volume->KeepsFreedBlocks())
        << converted.sOut;
    EXPECT_EQ(Status("reports"), 0);
    EXPECT_EQ(Status("tree"), 0);
    EXPECT_EQ(standin_test::Manifest(Path("tree")), sTree);
    ExpectNothingLeft(allNames, 2);
    ExpectOwnerAndMode("reports", 1234, 5678, 0750);
    EXPECT_FALSE(NobodyLists(Path("reports"))) << "the kernel checks the covered folder's mode";
    // A file the folder's owner makes in it is the owner's, not root's.
    const pid_t nMaker = ::fork();
    if (nMaker == 0) {
        ::_exit(::setgid(5678) == 0 && ::setuid(1234) == 0 &&
                        std::ofstream(Path("reports/mine.txt")) << "its own"
                    ? 0
                    : 1);
    }
    ::waitpid(nMaker, nullptr, 0);
    ExpectOwnerAndMode("reports/mine.txt", 1234, 5678, 0644 & ~::umask(::umask(0)));
    fs::remove(Path("reports/mine.txt"));
    EXPECT_TRUE(NobodyLists(Path("plain")));
    WriteFile(Path("reports/note.txt"), sSecret);
    WriteFile(Path("plain/control.txt"), sPlain);
    EXPECT_FALSE(volume->Holds(sSecret));
    EXPECT_EQ(volume->Holds(sPlain), volume->SeesPlainFiles())
        << "the bytes are searched as they should be";
    if (!volume->KeepsFreedBlocks()) {
        EXPECT_FALSE(volume->Holds("the secret words, 3a9d")) << "the old tree is scrubbed";
        EXPECT_FALSE(volume->Holds("the words of converted file 3"));
    }
    // Inside a covered folder is covered, whether the name is there or not. kirvo asks only
    // of folders that exist, so the device is asked directly.
    for (const auto& [pszFolder, pszReply] : std::vector<std::pair<const char*, const char*>>{
             {"/reports/deep/not/there", "00000000 04000000 01002600"},
             {"/tree/sub/deeper", "00000000 04000000 01002600"},
             {"/plain/not/there", "00000000 04000000 01002602"},
             {"/plain/control.txt", "00000000 04000000 01002602"},
         }) {
        EXPECT_EQ(Ask(FolderFrame(standin_test::kAccessTest, pszFolder), 12), Hex(pszReply))
            << pszFolder;
    }

    // del-key locks both; add-key opens them again, every byte there.
    Run({"del-key"});
    ExpectLocked("reports", {"note.txt"});
    ExpectLocked("tree", treeNames);
    Run({"add-key"}, sKey);
    EXPECT_EQ(Status("reports"), 0);
    EXPECT_EQ(standin_test::ReadAll(Path("reports/note.txt")), sSecret);
    EXPECT_EQ(standin_test::Manifest(Path("tree")), sTree);

    // Another key string under the number does not open them.
    Run({"add-key", "--replace"}, "another key");
    ExpectLocked("reports", {"note.txt"});
    Run({"add-key", "--replace"}, sKey);
    EXPECT_EQ(Status("reports"), 0);

    // Uncovered, the folder keeps its owner and mode, no spare is left, and it is plain.
    fs::remove(Path("reports/note.txt"));
    Run({"uncover", Path("reports")});
    EXPECT_EQ(Status("reports"), 2);
    ExpectOwnerAndMode("reports", 1234, 5678, 0750);
    ExpectNothingLeft(allNames, 1);
    WriteFile(Path("reports/after.txt"), sSecret);
    EXPECT_EQ(volume->Holds(sSecret), volume->SeesPlainFiles()) << "the uncovered folder is plain";

    // delete-all-keys locks what is still covered, and leaves no key to delete.
    Run({"delete-all-keys"});
    ExpectLocked("tree", treeNames);
    const KirvoRun none = Kirvo({"del-key"});
    EXPECT_EQ(none.nExit, 0) << none.sErr;
    EXPECT_NE(none.sOut.find("no key was loaded"), std::string::npos) << "a key is said to be held";
    Run({"add-key"}, sKey);
    Run({"uncover", Path("tree")});
    EXPECT_EQ(Status("tree"), 2);
    EXPECT_EQ(standin_test::Manifest(Path("tree")), sTree);
    ExpectNothingLeft(allNames, 0);

    const std::string sLog = standin.Log();
    EXPECT_NE(sLog.find("with the " + std::string(GetParam().pszBackend) + " back end"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find(sKey), std::string::npos) << sLog;
}

// Killed, torbixd leaves its covers open while their key is still held beneath it (in the
// kernel's keyring, in the views' processes), and started again it takes that key back:
// a delete then locks for good, and no key is said held that is not. A clean stop takes
// the keys out.
TEST_P(EncryptingEngines, ACoverOutlivesARestartAndItsKeyIsToldTruly) {
    fs::create_directories(Path("kept"));
    Run({"add-key"}, "k");
    Run({"cover", Path("kept")});
    WriteFile(Path("kept/file.txt"), "still here");
    const auto restart = [&] {
        standin.Kill();
        ASSERT_NO_FATAL_FAILURE(Start());
    };
    for (const char* pszDelete : {"del-key", "delete-all-keys"}) {
        SCOPED_TRACE(pszDelete);
        ASSERT_NO_FATAL_FAILURE(restart());
        EXPECT_EQ(Status("kept"), 0) << standin.Log();
        EXPECT_EQ(standin_test::ReadAll(Path("kept/file.txt")), "still here");
        Run({pszDelete});
        ExpectLocked("kept", {"file.txt"});

        ASSERT_NO_FATAL_FAILURE(restart());
        EXPECT_EQ(Status("kept"), 1);
        const KirvoRun none = Kirvo({"del-key"});
        EXPECT_EQ(none.nExit, 0) << none.sErr;
        EXPECT_NE(none.sOut.find("no key was loaded"), std::string::npos)
            << "a deleted key is said to be held";
        Run({"add-key"}, "k");
        EXPECT_EQ(standin_test::ReadAll(Path("kept/file.txt")), "still here");
    }
    ASSERT_EQ(standin.Stop(), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ExpectLocked("kept", {"file.txt"});
    Run({"add-key"}, "k");
    EXPECT_EQ(standin_test::ReadAll(Path("kept/file.txt")), "still here");
    ExpectNothingLeft({"kept"}, 1);
}

// Killed at any moment of a conversion either way, torbixd started again finds the folder
// wholly the old one or wholly the new, and nothing of the conversion left. The kills are
// spread over the time an uninterrupted conversion takes on this engine and machine, so that
// they fall across its steps, from before the journal to the old tree's removal, and past.
// gocryptfs's kill at each named step is in gocryptfs_conversion_test.cpp.
TEST_P(EncryptingEngines, KillNineDuringAConversionLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(standin_test::MakeTree(Path("tree"), 64));
    const std::string sBefore = standin_test::Manifest(Path("tree"));
    Run({"add-key"}, "k");
    std::chrono::steady_clock::duration longest{};
    for (const char* pszCommand : {"cover", "uncover"}) {
        const auto began = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(Run({pszCommand, Path("tree")}));
        longest = std::max(longest, std::chrono::steady_clock::now() - began);
    }
    // Spread over that time, and on past it till a kill comes after the swap: on a busy
    // machine a conversion may take longer than the one timed.
    constexpr int kSteps = 16;
    int nOld = 0;
    int nNew = 0;
    for (int nStep = 0; nStep <= kSteps || (nNew == 0 && nStep <= 3 * kSteps); ++nStep) {
        const auto delay = longest * nStep / kSteps;
        SCOPED_TRACE(
            "killed after " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
            " ms");
        const bool bWasCovered = Status("tree") == 0;
        std::thread client([&] { Kirvo({bWasCovered ? "uncover" : "cover", Path("tree")}); });
        std::this_thread::sleep_for(delay);
        standin.Kill();
        client.join();
        ASSERT_NO_FATAL_FAILURE(Start());
        // Whatever of the key torbixd took back, or did not, the key is loaded again.
        Run({"add-key", "--replace"}, "k");
        const bool bCovered = Status("tree") == 0;
        EXPECT_EQ(standin_test::Manifest(Path("tree")), sBefore);
        ExpectNothingLeft({"tree"}, bCovered ? 1 : 0);
        (bCovered == bWasCovered ? nOld : nNew) += 1;
        if (HasFailure()) {
            std::cerr << standin.Log();
            return;
        }
    }
    // Both outcomes were met, so the kills fell before and after the swap.
    EXPECT_GT(nOld, 0);
    EXPECT_GT(nNew, 0);
}

// One owner rule on every engine: a member of --group covers, uncovers and changes the
// cover of only folders it owns, and converts only a tree that is all its own; root's and
// another user's folders are out of its reach, covered or not, empty or not. Root may act
// on any of them.
TEST_P(EncryptingEngines, OneOwnerRuleForEveryRequestThatChangesACover) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv to run a client as nobody";
    }
    constexpr uid_t kMember = 65534;
    constexpr uid_t kOther = 4242;
    ASSERT_NO_FATAL_FAILURE(StartWithMembers());
    const auto member = [&](const std::vector<std::string>& arguments) {
        return Member(arguments);
    };
    const auto make = [&](const std::string& sBelow, uid_t nOwner, bool bWithFile) {
        fs::create_directories(Path(sBelow));
        if (bWithFile) {
            WriteFile(Path(sBelow + "/a.txt"), "the words of " + sBelow);
            ASSERT_EQ(::chown(Path(sBelow + "/a.txt").c_str(), nOwner, nOwner), 0);
        }
        ASSERT_EQ(::chown(Path(sBelow).c_str(), nOwner, nOwner), 0);
        ASSERT_EQ(::chmod(Path(sBelow).c_str(), 0755), 0);
    };
    Run({"add-key"}, "k");
    struct Case {
        const char* pszFolder;
        uid_t nOwner;
        bool bWithFile;
        bool bCovered; // before the member asks
    };
    const Case others[] = {
        {"roots", 0, true, false},
        {"roots_empty", 0, false, false},
        {"roots_covered", 0, true, true},
        {"roots_covered_empty", 0, false, true},
        {"others", kOther, true, false},
        {"others_empty", kOther, false, false},
        {"others_covered", kOther, true, true},
        {"others_covered_empty", kOther, false, true},
    };
    for (const Case& c : others) {
        ASSERT_NO_FATAL_FAILURE(make(c.pszFolder, c.nOwner, c.bWithFile));
        if (c.bCovered) {
            Run({"cover", Path(c.pszFolder)});
        }
    }
    // The member's own folder, holding a file of root's: a conversion moves every entry.
    ASSERT_NO_FATAL_FAILURE(make("mixed", kMember, false));
    WriteFile(Path("mixed/roots.txt"), "root's, in the member's folder");
    for (const Case& c : others) {
        SCOPED_TRACE(c.pszFolder);
        const int nBefore = Status(c.pszFolder);
        for (const char* pszCommand : {"cover", "uncover"}) {
            const KirvoRun run = member({pszCommand, Path(c.pszFolder)});
            EXPECT_NE(run.nExit, 0) << pszCommand << "\n" << run.sOut << run.sErr;
            EXPECT_NE(run.sErr.find("uid 65534 may cover or uncover only its own folders, and "
                                    "this one belongs to uid " +
                                    std::to_string(c.nOwner)),
                      std::string::npos)
                << pszCommand << "\n"
                << run.sErr;
            EXPECT_EQ(Status(c.pszFolder), nBefore) << pszCommand;
        }
    }
    const KirvoRun mixed = member({"cover", Path("mixed")});
    EXPECT_NE(mixed.nExit, 0) << mixed.sOut << mixed.sErr;
    EXPECT_NE(mixed.sErr.find("uid 65534 may convert only a tree that is all its own, and "
                              "roots.txt belongs to uid 0"),
              std::string::npos)
        << mixed.sErr;
    EXPECT_EQ(Status("mixed"), 2);
    for (const char* pszFolder : {"roots", "others_covered"}) {
        EXPECT_EQ(standin_test::ReadAll(Path(std::string(pszFolder) + "/a.txt")),
                  "the words of " + std::string(pszFolder));
    }

    // Its own, empty or not, the member covers, changes and uncovers; root any folder.
    for (const bool bWithFile : {false, true}) {
        const std::string sMine = bWithFile ? "mine" : "mine_empty";
        ASSERT_NO_FATAL_FAILURE(make(sMine, kMember, bWithFile));
        for (const char* pszCommand : {"cover", "cover", "uncover"}) {
            const KirvoRun run = member({pszCommand, Path(sMine)});
            EXPECT_EQ(run.nExit, 0) << sMine << " " << pszCommand << "\n"
                                    << run.sErr << standin.Log();
        }
        EXPECT_EQ(Status(sMine), 2) << sMine;
    }
    EXPECT_EQ(standin_test::ReadAll(Path("mine/a.txt")), "the words of mine");
    Run({"uncover", Path("others_covered")});
    Run({"cover", Path("others")});
    EXPECT_EQ(Status("others_covered"), 2);
    EXPECT_EQ(Status("others"), 0);
}

// What a member is told of files held open is about its own processes alone: another
// user's pid, command and file stay root's to know.
TEST_P(EncryptingEngines, AMemberIsToldNothingOfAnotherUsersProcesses) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv to run a client as nobody";
    }
    ASSERT_NO_FATAL_FAILURE(StartWithMembers());
    Run({"add-key"}, "k");
    fs::create_directories(Path("private"));
    ASSERT_EQ(::chmod(Path("private").c_str(), 0700), 0);
    Run({"cover", Path("private")});
    WriteFile(Path("private/held-file.txt"), "root's, held open");
    const pid_t nHolder = HoldOpen(Path("private/held-file.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string sPid = std::to_string(nHolder);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"del-key"}, std::vector<std::string>{"uncover", Path("private")},
          std::vector<std::string>{"--json", "status", Path("private")}}) {
        const KirvoRun run = Member(arguments);
        const std::string sSaid = run.sOut + run.sErr;
        SCOPED_TRACE(arguments[0] + ": " + sSaid);
        EXPECT_EQ(sSaid.find("held-file"), std::string::npos);
        EXPECT_EQ(sSaid.find("pid " + sPid), std::string::npos);
        EXPECT_EQ(sSaid.find(sPid + " ("), std::string::npos);
    }
    EndHolder(nHolder);
    Run({"del-key"});
    EXPECT_EQ(Status("private"), 1);
}

// A refused cover leaves the folder as it found it, access time included: nothing reads
// it in a way that moves the time.
TEST_P(EncryptingEngines, ARefusedCoverMovesNoAccessTime) {
    Run({"add-key"}, "k");
    ASSERT_NO_FATAL_FAILURE(standin_test::MakeTree(Path("tree"), 4));
    const int nWriter = ::open(Path("tree/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(nWriter, 0);
    // Older than its change time, so that relatime would move it on a read.
    const struct timespec times[2] = {{1000000000, 0}, {UTIME_OMIT, UTIME_OMIT}};
    for (const char* pszBelow : {"tree", "tree/sub"}) {
        const std::string sBelow = pszBelow;
        ASSERT_EQ(::utimensat(AT_FDCWD, Path(sBelow).c_str(), times, 0), 0);
    }
    const int nHeld = ::open(Path("tree/held.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(nHeld, 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("tree").c_str(), times, 0), 0);
    const KirvoRun run = Kirvo({"cover", Path("tree")});
    ::close(nHeld);
    ::close(nWriter);
    EXPECT_NE(run.nExit, 0) << run.sOut << run.sErr;
    for (const char* pszBelow : {"tree", "tree/sub"}) {
        const std::string sBelow = pszBelow;
        struct stat status {};
        ASSERT_EQ(::stat(Path(sBelow).c_str(), &status), 0);
        EXPECT_EQ(status.st_atim.tv_sec, 1000000000) << sBelow;
    }
    EXPECT_EQ(Status("tree"), 2);
}

// An ACL in the kernel's form: version 2, then each entry's tag, permissions and id. The
// owner rwx, nobody r-x, the group r-x, the mask r-x, others nothing.
const std::vector<std::uint8_t> kAcl =
    Hex("02000000 0100 0700 ffffffff 0200 0500 feff0000"
        "0400 0500 ffffffff 1000 0500 ffffffff 2000 0000 ffffffff");

void SetAttribute(const std::string& sPath, const char* pszName,
                  const std::vector<std::uint8_t>& value) {
    ASSERT_EQ(::lsetxattr(sPath.c_str(), pszName, value.data(), value.size(), 0), 0)
        << pszName << " on " << sPath << ": " << std::strerror(errno);
}

// A tree whose folders and files hold ACLs, default ones included, comes back with them
// both ways. An attribute on a symbolic link comes back too where the engine keeps one;
// gocryptfs keeps none, and such a tree is refused, naming the link, before anything is
// copied.
TEST_P(EncryptingEngines, ACLAndSymlinkAttributeTreesConvertBothWays) {
    Run({"add-key"}, "k");
    fs::create_directories(Path("acl/sub"));
    WriteFile(Path("acl/file.txt"), "an ACL's file");
    SetAttribute(Path("acl"), "system.posix_acl_access", kAcl);
    SetAttribute(Path("acl"), "system.posix_acl_default", kAcl);
    SetAttribute(Path("acl/file.txt"), "system.posix_acl_access", kAcl);
    // The folder's own attribute, where the filesystem takes user ones (tmpfs from 6.6).
    if (::setxattr(Path("acl").c_str(), "user.kirvo-top", "top", 3, 0) != 0) {
        ASSERT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
    }
    WriteFile(Path("acl/sub/inherits.txt"), "made under a default ACL");
    const std::string sAcl = standin_test::Manifest(Path("acl"));
    ASSERT_NE(sAcl.find("x:system.posix_acl_default="), std::string::npos) << sAcl;
    ASSERT_TRUE(NobodyLists(Path("acl"))) << "the ACL lets nobody in, the mode would not";
    Run({"cover", Path("acl")});
    EXPECT_EQ(standin_test::Manifest(Path("acl")), sAcl);
    EXPECT_TRUE(NobodyLists(Path("acl"))) << "the kernel checks the covered folder's ACL";
    Run({"uncover", Path("acl")});
    EXPECT_EQ(Status("acl"), 2);
    EXPECT_EQ(standin_test::Manifest(Path("acl")), sAcl);

    fs::create_directories(Path("links"));
    WriteFile(Path("links/file.txt"), "a link's target");
    fs::create_symlink("file.txt", Path("links/to-file"));
    SetAttribute(Path("links/to-file"), "trusted.kirvo-test", Hex("6b657074"));
    const std::string sLinks = standin_test::Manifest(Path("links"));
    const KirvoRun cover = Kirvo({"cover", Path("links")});
    if (std::string(GetParam().pszBackend) == "gocryptfs") {
        EXPECT_NE(cover.nExit, 0) << cover.sOut;
        EXPECT_NE(cover.sErr.find("to-file"), std::string::npos) << cover.sErr;
        EXPECT_EQ(Status("links"), 2);
        EXPECT_EQ(standin_test::Manifest(Path("links")), sLinks);
        ExpectNothingLeft({"acl", "links"}, 0);
        return;
    }
    EXPECT_EQ(cover.nExit, 0) << cover.sErr << standin.Log();
    EXPECT_EQ(standin_test::Manifest(Path("links")), sLinks);
    Run({"uncover", Path("links")});
    EXPECT_EQ(standin_test::Manifest(Path("links")), sLinks);
    ExpectNothingLeft({"acl", "links"}, 0);
}

// A file appended through a hard link made a moment before holds what was written, and
// shows its own size at once, as on the plain filesystem.
TEST_P(EncryptingEngines, AHardLinkAppendedAtOnceHoldsWhatWasWritten) {
    Run({"add-key"}, "k");
    fs::create_directories(Path("work"));
    Run({"cover", Path("work")});
    for (int i = 0; i < 5; ++i) {
        const std::string sFile = Path("work/f" + std::to_string(i));
        WriteFile(sFile, "abcd");
        fs::create_hard_link(sFile, sFile + ".link");
        EXPECT_EQ(fs::file_size(sFile + ".link"), 4u) << i;
        std::ofstream(sFile + ".link", std::ios::binary | std::ios::app) << "efgh";
        EXPECT_EQ(standin_test::ReadAll(sFile), "abcdefgh") << i;
        EXPECT_EQ(fs::file_size(sFile), 8u) << i;
    }
}

// A reader that opens a file over and over while another process replaces it by renames
// always finds one.
TEST_P(EncryptingEngines, ARenameOverNeverHidesTheFileFromAReader) {
    if (std::string(GetParam().pszBackend) == "gocryptfs") {
        GTEST_SKIP() << "gocryptfs 2.3 answers ENOENT to an open that meets a rename over the "
                        "file (a view cannot do this; see torbixd(8))";
    }
    Run({"add-key"}, "k");
    fs::create_directories(Path("work"));
    Run({"cover", Path("work")});
    const std::string sFile = Path("work/f");
    WriteFile(sFile, "first");
    const pid_t nRenamer = ::fork();
    if (nRenamer == 0) {
        const std::string sNew = Path("work/f.new");
        for (int i = 0; i < 2000; ++i) {
            std::ofstream(sNew) << "version " << i;
            if (::rename(sNew.c_str(), sFile.c_str()) != 0) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    int nOpened = 0;
    int nMissing = 0;
    int nStatus = 0;
    while (::waitpid(nRenamer, &nStatus, WNOHANG) == 0) {
        const int nFd = ::open(sFile.c_str(), O_RDONLY | O_CLOEXEC);
        ++nOpened;
        if (nFd >= 0) {
            ::close(nFd);
        } else if (errno == ENOENT) {
            ++nMissing;
        }
    }
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    EXPECT_EQ(nMissing, 0) << "of " << nOpened << " opens";
}

// Root's uncover while the folder's owner works in it, in a folder of the owner's alone: its
// working folder there and a file open. The uncover reads all as root; where the view is
// busy, the refusal says so and names the holder.
TEST_P(EncryptingEngines, RootUncoversAFolderItsOwnerWorksIn) {
    Run({"add-key"}, "k");
    fs::create_directories(Path("work"));
    fs::create_directories(Path("work/own"));
    WriteFile(Path("work/own/open.txt"), "held open by its owner");
    for (const char* pszBelow : {"work", "work/own", "work/own/open.txt"}) {
        ASSERT_EQ(::chown(Path(pszBelow).c_str(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(Path(pszBelow).c_str(), 0700), 0);
    }
    Run({"cover", Path("work")});
    const std::string sTree = standin_test::Manifest(Path("work"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t nOwner = ::fork();
    if (nOwner == 0) {
        ::close(fds[0]);
        if (::setgid(5678) != 0 || ::setuid(1234) != 0 || ::chdir(Path("work/own").c_str()) != 0) {
            ::_exit(1);
        }
        const char cReady = ::open("open.txt", O_RDONLY) >= 0 ? 'y' : 'n';
        (void)!::write(fds[1], &cReady, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    char cReady = 0;
    ASSERT_EQ(::read(fds[0], &cReady, 1), 1);
    ::close(fds[0]);
    ASSERT_EQ(cReady, 'y');
    // fscrypt converts beneath the holder; a view stays while anything holds it.
    const KirvoRun held = Kirvo({"uncover", Path("work")});
    EndHolder(nOwner);
    if (std::string(GetParam().pszBackend) == "fscrypt") {
        EXPECT_EQ(held.nExit, 0) << held.sErr;
    } else {
        EXPECT_NE(held.sErr.find("error 32, ERROR_SHARING_VIOLATION: its view cannot be "
                                 "unmounted: Device or resource busy, held by " +
                                 std::to_string(nOwner)),
                  std::string::npos)
            << held.sErr;
        Run({"uncover", Path("work")});
    }
    EXPECT_EQ(Status("work"), 2);
    EXPECT_EQ(standin_test::Manifest(Path("work")), sTree);
}

INSTANTIATE_TEST_SUITE_P(Encrypting, EncryptingEngines,
                         testing::Values(Engine{"fscrypt", "ext4"}, Engine{"gocryptfs", "tmpfs"},
                                         Engine{"gocryptfs", "xfs"}, Engine{"gocryptfs", "btrfs"}),
                         standin_test::EngineName);

} // namespace
