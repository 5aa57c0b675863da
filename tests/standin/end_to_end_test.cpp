// kirvo and torbixd together, as a user runs them.
#include "standin_fixture.h"

#include "protocol/unix_address.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using standin_test::KirvoRun;
using standin_test::kRecords;
using standin_test::StandinFixture;

namespace {

// One command and the whole of what it must give. The arguments leave out --json and the expected
// text its final newline; RunSteps adds both.
struct Step {
    std::vector<std::string> arguments;
    std::string sStdin;
    int nExit;
    std::string sJson; // "<work>" stands for the work folder
};

std::string WithWork(std::string sText, const std::string& sWork) {
    // Going on behind the inserted path keeps a path that itself holds the mark from being
    // expanded without end. With "/tmp/w" for the work folder, "<work>/a" becomes "/tmp/w/a" and
    // the search resumes at 6.
    for (std::size_t n = 0; (n = sText.find("<work>", n)) != std::string::npos; n += sWork.size()) {
        sText.replace(n, 6, sWork);
    }
    return sText;
}

void RunSteps(const StandinFixture& standin, const std::vector<Step>& steps) {
    // The steps share one running torbixd, so each starts from the keys and covers the earlier
    // ones left. A mismatch is only an EXPECT: the later steps still run, and may fail as a
    // consequence.
    for (const Step& step : steps) {
        std::vector<std::string> arguments{"--json"};
        for (const std::string& sArg : step.arguments) {
            arguments.push_back(WithWork(sArg, standin.Work()));
        }
        const KirvoRun run = standin.Kirvo(arguments, step.sStdin);
        EXPECT_EQ(run.nExit, step.nExit) << step.arguments[0] << "\n" << run.sErr;
        // The output is compared whole, so a new JSON field or a changed order of fields breaks
        // these tests.
        EXPECT_EQ(run.sOut, WithWork(step.sJson, standin.Work()) + "\n") << run.sErr;
    }
}

// Every test gets a fixture of its own with torbixd running on the records back end. Start answers
// with an empty string on success; otherwise the ASSERT in SetUp keeps GoogleTest from running the
// test body.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(standin.Start(kRecords), ""); }
    StandinFixture standin;
};

// Walks a cover through its states: covered with the key, covered without it, not covered.
// AccessTest gives 0, 1 and 2 for these, and kirvo exits with 0, 3 and 4. Expected texts that hold
// a closing parenthesis followed by a quote need the R"j( form, since that pair would end a plain
// raw string.
TEST_F(EndToEnd, TheDemoSequence) {
    // Made before the cover, so that the first status can ask about a folder below the covered one
    // and show that the cover reaches it.
    std::filesystem::create_directories(standin.Work() + "/deep/inside");
    RunSteps(
        standin,
        {
            {{"add-key"},
             "a demo key\n",
             0,
             R"({"command":"add-key","call":"AddEncryptionKey","result":1,"answer":"key added","exit":0})"},
            {{"cover", "<work>"},
             "",
             0,
             R"j({"command":"cover","call":"CoverFolder","path":"<work>","result":1,"answer":"covered (records back end: this cover encrypts nothing)","backend":"records","encrypted":false,"exit":0})j"},
            {{"status", "<work>/deep/inside"},
             "",
             0,
             R"j({"command":"status","call":"AccessTest","path":"<work>/deep/inside","result":0,"answer":"covered, key loaded (records back end: this cover encrypts nothing)","covered":true,"key_loaded":true,"backend":"records","encrypted":false,"exit":0})j"},
            {{"del-key"},
             "",
             0,
             R"({"command":"del-key","call":"DelKey","result":1,"answer":"key deleted","exit":0})"},
            {{"status", "<work>"},
             "",
             3,
             R"j({"command":"status","call":"AccessTest","path":"<work>","result":1,"answer":"covered, key not loaded (records back end: this cover encrypts nothing)","covered":true,"key_loaded":false,"backend":"records","encrypted":false,"exit":3})j"},
            {{"uncover", "<work>"},
             "",
             0,
             R"({"command":"uncover","call":"UnCoverFolder","path":"<work>","result":1,"answer":"uncovered","exit":0})"},
            {{"status", "<work>"},
             "",
             4,
             R"({"command":"status","call":"AccessTest","path":"<work>","result":2,"answer":"not covered","covered":false,"key_loaded":null,"backend":"records","encrypted":false,"exit":4})"},
            {{"delete-all-keys"},
             "",
             0,
             R"({"command":"delete-all-keys","call":"DeleteAllKeys","result":1,"answer":"all keys deleted","exit":0})"},
        });
    EXPECT_EQ(standin.Stop(), 0);
    // An orderly stop also takes the device sockets away.
    EXPECT_TRUE(std::filesystem::is_empty(standin.Devices()));
}

// Tells a refusal from an answer of 0. The cover and the uncover give result 0 with an error
// object and exit 1; del-key also gives result 0, but with an answer and exit 0. Both refusals
// carry code 1168, so only the message says which thing was not found.
TEST_F(EndToEnd, RefusalsAreFailedCalls) {
    RunSteps(
        standin,
        {
            // No key loaded: nothing to cover with; deleting it, or all keys, leaves none
            // loaded, and both say so with success.
            {{"cover", "<work>"},
             "",
             1,
             R"j({"command":"cover","call":"CoverFolder","path":"<work>","result":0,"error":{"code":1168,"name":"ERROR_NOT_FOUND","message":"<work>: refused by torbixd, error 1168, ERROR_NOT_FOUND: key 1 is not loaded"},"exit":1})j"},
            {{"del-key"},
             "",
             0,
             R"({"command":"del-key","call":"DelKey","result":0,"answer":"no key was loaded","exit":0})"},
            {{"delete-all-keys"},
             "",
             0,
             R"({"command":"delete-all-keys","call":"DeleteAllKeys","result":1,"answer":"all keys deleted","exit":0})"},
            {{"uncover", "<work>"},
             "",
             1,
             R"({"command":"uncover","call":"UnCoverFolder","path":"<work>","result":0,"error":{"code":1168,"name":"ERROR_NOT_FOUND","message":"<work>: refused by torbixd, error 1168, ERROR_NOT_FOUND: the folder has no cover of its own"},"exit":1})"},
        });
    // The daemon's log must give the same reason as the client's message.
    EXPECT_NE(standin.Log().find(": cover refused: key 1 is not loaded"), std::string::npos);
}

// The same key again changes nothing, so it is answered and not logged; another key is.
TEST_F(EndToEnd, TheLogCarriesNoKeyMaterial) {
    // Both keys begin with "sekrit", so the one search at the end covers them both.
    ASSERT_EQ(standin.Kirvo({"add-key"}, "sekrit-kirvo-key").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"add-key", "--replace"}, "sekrit-kirvo-key").nExit, 0);
    // Taken between the two replacements, so that a line about the second cannot be mistaken for
    // one about the first.
    const std::string sAfterSame = standin.Log();
    ASSERT_EQ(standin.Kirvo({"add-key", "--replace"}, "sekrit-other-key").nExit, 0);
    const std::string sLog = standin.Log();
    EXPECT_NE(sLog.find("TORBIX: key 1 added\n"), std::string::npos) << sLog;
    // The shorter text, without "with another key", catches a replacement line however it goes on.
    EXPECT_EQ(sAfterSame.find("TORBIX: key 1 replaced"), std::string::npos) << sAfterSame;
    EXPECT_NE(sLog.find("TORBIX: key 1 replaced with another key\n"), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("sekrit"), std::string::npos) << sLog;
}

// A key typed by mistake does not replace the loaded one: torbixd's key check tells it
// from the key held, and only the check, which changes nothing, is sent. The key held
// again is no mistake.
TEST_F(EndToEnd, ALoadedKeyIsReplacedOnlyWithReplace) {
    ASSERT_EQ(standin.Kirvo({"add-key"}, "the first key").nExit, 0);
    // The log serves as the record of what torbixd did: if it is the same text after the refusal
    // and after the repeated key, neither was logged as a change.
    const std::string sBefore = standin.Log();
    const KirvoRun refused = standin.Kirvo({"add-key"}, "a typo");
    EXPECT_EQ(refused.nExit, 1) << refused.sErr;
    // A refusal leaves standard output empty, and its message goes to standard error.
    EXPECT_EQ(refused.sOut, "");
    EXPECT_EQ(refused.sErr, "kirvo: add-key: another key is loaded; add-key --replace replaces "
                            "it\n");
    EXPECT_EQ(standin.Log(), sBefore);
    EXPECT_EQ(standin.Kirvo({"add-key"}, "the first key").sOut, "key already loaded\n");
    EXPECT_EQ(standin.Log(), sBefore);
    const KirvoRun replaced = standin.Kirvo({"add-key", "--replace"}, "a second key");
    EXPECT_EQ(replaced.nExit, 0) << replaced.sErr;
    EXPECT_EQ(replaced.sOut, "key replaced\n");
    EXPECT_NE(standin.Log().find("TORBIX: key 1 replaced with another key\n"), std::string::npos)
        << standin.Log();
    // With no key loaded, add-key needs no --replace.
    ASSERT_EQ(standin.Kirvo({"del-key"}).nExit, 0);
    // This is the first key again, after the second had replaced it: once del-key has run, nothing
    // is held to compare it with.
    EXPECT_EQ(standin.Kirvo({"add-key"}, "the first key").sOut, "key added\n");
}

// The demo is given the torbixd program to run for itself, apart from the one the fixture started.
// Standard output carries the verdict alone, and the narration goes to standard error.
TEST_F(EndToEnd, TheDemoCommandPasses) {
    const KirvoRun run = standin.Kirvo({"demo", "--torbixd", TORBIXD_PATH});
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "passed\n");
    EXPECT_NE(run.sErr.find("kirvo demo: passed: every step gave what it should\n"),
              std::string::npos)
        << run.sErr;
    // Without --trace no call of the library shows up in the narration.
    EXPECT_EQ(run.sErr.find("SendKeyCommand"), std::string::npos) << run.sErr;
}

// With --trace the library's trace of a call stands indented between its step's line and
// the next step's, on standard error with the narration.
TEST_F(EndToEnd, TheDemoShowsTheTraceUnderItsStep) {
    const KirvoRun run = standin.Kirvo({"demo", "--torbixd", TORBIXD_PATH, "--trace"});
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "passed\n");
    const std::size_t nStep = run.sErr.find("kirvo demo: step 2: add a key\n");
    // The line break and four spaces are part of the search, so a trace that is not indented is
    // not found.
    const std::size_t nTrace = run.sErr.find("\n    Start of SendKeyCommand");
    const std::size_t nNext = run.sErr.find("kirvo demo: step 3: ");
    ASSERT_NE(nTrace, std::string::npos) << run.sErr;
    // A missing step line gives npos, the largest value, and so fails this comparison too.
    EXPECT_LT(nStep, nTrace);
    EXPECT_LT(nTrace, nNext);
}

// No torbixd is started here: a usage error has to give 2 without one, and not the 1 of a failed
// call. The cases are no command, an unknown one, a path too few, a path too many, an option
// del-key does not take, and an option without its value.
TEST(Usage, BadUsageExitsWithTwo) {
    StandinFixture standin;
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{},
                                               {"nonsense"},
                                               {"cover"},
                                               {"status", "/a", "/b"},
                                               {"del-key", "--key-file", "k"},
                                               {"add-key", "--key-file"}}) {
        EXPECT_EQ(standin.Kirvo(arguments).nExit, 2) << testing::PrintToString(arguments);
    }
    EXPECT_EQ(standin.Kirvo({"add-key"}, "").nExit, 2); // an empty key
    const KirvoRun help = standin.Kirvo({"status", "--help"});
    EXPECT_EQ(help.nExit, 0);
    // rfind from position 0 can match only at the start, so this asks whether the help begins with
    // the usage line.
    EXPECT_EQ(help.sOut.rfind("Usage: kirvo status PATH\n", 0), 0u) << help.sOut;
}

// The same fixture is stopped and started again, so the second torbixd finds the state directory
// the first one left.
TEST(Durability, ACoverSurvivesARestart) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(kRecords), "");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work()}).nExit, 0);
    ASSERT_EQ(standin.Stop(), 0);
    ASSERT_EQ(standin.Start(kRecords), "");
    // Keys are in memory only: the cover is back, its key is not.
    EXPECT_EQ(
        standin.Kirvo({"--json", "status", standin.Work()}).sOut,
        R"({"command":"status","call":"AccessTest","path":")" + standin.Work() +
            R"j(","result":1,"answer":"covered, key not loaded (records back end: this cover encrypts nothing)","covered":true,"key_loaded":false,"backend":"records","encrypted":false,"exit":3})j"
            "\n");
}

// Two covers and one uncover come before the kill, so both the adding and the taking away must
// have reached the disk without an orderly stop. Otherwise /a would come back covered or /b bare.
TEST(Durability, ACoverSurvivesKillNine) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(kRecords), "");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    std::filesystem::create_directory(standin.Work() + "/a");
    std::filesystem::create_directory(standin.Work() + "/b");
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work() + "/a"}).nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work() + "/b"}).nExit, 0);
    ASSERT_EQ(standin.Kirvo({"uncover", standin.Work() + "/a"}).nExit, 0);
    standin.Kill();
    ASSERT_EQ(standin.Start(kRecords), "");
    // Without the key /b would answer 1, covered with the key not loaded, and not the 0 looked for
    // below.
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    // Exit 4 and result 2 are the two signs of a folder that is not covered.
    EXPECT_EQ(standin.Kirvo({"status", standin.Work() + "/a"}).nExit, 4);
    EXPECT_NE(standin.Kirvo({"--json", "status", standin.Work() + "/a"}).sOut.find(R"("result":2)"),
              std::string::npos);
    EXPECT_NE(standin.Kirvo({"--json", "status", standin.Work() + "/b"}).sOut.find(R"("result":0)"),
              std::string::npos);
}

// A state file that was cut short must stop torbixd from starting, rather than let it run with
// some covers missing.
TEST(Durability, ADamagedStateFileIsRefused) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(kRecords), "");
    const std::string sVolume = standin.VolumeDevice();
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work()}).nExit, 0);
    ASSERT_EQ(standin.Stop(), 0);
    // The state directory keeps one covers file for the volume, named after its device.
    const std::string sFile = standin.State() + "/" + sVolume + ".covers";
    std::filesystem::resize_file(sFile, std::filesystem::file_size(sFile) - 1);
    // Here Start is meant to fail, and its text tells how torbixd ended; the reason itself is in
    // the log.
    const std::string sWhy = standin.Start(kRecords);
    EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sWhy;
    EXPECT_NE(standin.Log().find("refusing to start: " + sVolume +
                                 ".covers is damaged, line 3: "
                                 "the file ends inside a line"),
              std::string::npos)
        << standin.Log();
}

// Two barriers are tried in turn, the socket's file mode and then torbixd's own check of who
// connects. The second can be seen only after the mode is opened.
TEST(Peers, AnotherUserIsRefused) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
    }
    // Put in front of the kirvo command. Clearing the groups matters: with root's supplementary
    // groups kept, the client could have access that nobody lacks.
    const std::vector<std::string> asNobody{"setpriv", "--reuid", "nobody",
                                            "--regid", "nogroup", "--clear-groups"};
    StandinFixture standin;
    ::chmod(standin.Root().c_str(), 0755);
    ASSERT_EQ(standin.Start(kRecords), "");
    ::chmod(standin.Devices().c_str(), 0755);

    // The socket's mode keeps nobody out.
    const KirvoRun denied = standin.Kirvo({"add-key"}, "k", asNobody);
    EXPECT_EQ(denied.nExit, 1) << denied.sErr;

    // With the mode opened, the credentials check still does.
    ::chmod((standin.Devices() + "/TORBIX").c_str(), 0666);
    const KirvoRun refused = standin.Kirvo({"add-key"}, "k", asNobody);
    EXPECT_EQ(refused.nExit, 1) << refused.sErr;
    EXPECT_EQ(refused.sOut, "");
    // The connection itself succeeds now and torbixd closes it, so the client sees a broken pipe
    // and not a refusal with a reason. The reason is in the log alone.
    EXPECT_NE(refused.sErr.find("kirvo: add-key: failed, error 109, ERROR_BROKEN_PIPE: the driver "
                                "hung up"),
              std::string::npos)
        << refused.sErr;
    EXPECT_NE(standin.Log().find("TORBIX: refused a connection from uid 65534 gid 65534"),
              std::string::npos)
        << standin.Log();
}

TEST(Peers, AMemberOfTheGroupIsServed) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
    }
    StandinFixture standin;
    ::chmod(standin.Root().c_str(), 0755);
    // With --group, members of that group may use the devices; the client below has nogroup as its
    // main group and no others.
    ASSERT_EQ(standin.Start({"--backend", "records", "--group", "nogroup"}), "");
    ::chmod(standin.Devices().c_str(), 0755);
    struct stat status {};
    ASSERT_EQ(::stat((standin.Devices() + "/TORBIX").c_str(), &status), 0);
    // The mask drops the bits for the file type. 0660 lets the owner and the group connect, which
    // takes write permission on a Unix socket, and nobody else.
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    const KirvoRun served = standin.Kirvo(
        {"add-key"}, "k", {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"});
    EXPECT_EQ(served.nExit, 0) << served.sOut << served.sErr;
}

// A records cover encrypts nothing, yet a member may cover or uncover only its own
// folders there too; root any, even one that is gone.
TEST(Peers, AMemberChangesOnlyItsOwnFoldersOnRecords) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
    }
    // The number the expected message below spells out, and the owner given to the member's
    // folder.
    constexpr uid_t kNobody = 65534;
    StandinFixture standin;
    ::chmod(standin.Root().c_str(), 0755);
    ::chmod(standin.Work().c_str(), 0755);
    ASSERT_EQ(standin.Start({"--backend", "records", "--group", "nogroup"}), "");
    ::chmod(standin.Devices().c_str(), 0755);
    // Runs kirvo as nobody in the group nogroup. Every command gets the key on its standard input,
    // though add-key is the one it is meant for.
    const auto member = [&](const std::vector<std::string>& arguments) {
        return standin.Kirvo(
            arguments, "a member's key",
            {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"});
    };
    const std::string sRoots = standin.Work() + "/roots";
    const std::string sMine = standin.Work() + "/mine";
    const std::string sGone = standin.Work() + "/gone";
    for (const std::string& sFolder : {sRoots, sMine, sGone}) {
        ASSERT_TRUE(std::filesystem::create_directory(sFolder));
    }
    // Belongs to root and is closed to others, so the member has neither ownership nor access.
    ASSERT_EQ(::chmod(sRoots.c_str(), 0700), 0);
    ASSERT_EQ(::chown(sMine.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(member({"add-key"}).nExit, 0) << standin.Log();
    // Root covers its folder first, so that the member's uncover has a real cover to be refused
    // over.
    ASSERT_EQ(standin.Kirvo({"cover", sRoots}).nExit, 0);

    // The uncover comes first, while the cover is in place; both commands must be refused for the
    // owner's sake, whatever the state of the folder.
    for (const char* pszCommand : {"uncover", "cover"}) {
        const KirvoRun refused = member({"--json", pszCommand, sRoots});
        EXPECT_EQ(refused.nExit, 1) << refused.sOut;
        EXPECT_NE(refused.sOut.find("\"code\":5,\"name\":\"ERROR_ACCESS_DENIED\",\"message\":\"" +
                                    sRoots +
                                    ": refused by torbixd, error 5, ERROR_ACCESS_DENIED: uid 65534 "
                                    "may cover or uncover only its own folders, and this one "
                                    "belongs to uid 0\""),
                  std::string::npos)
            << refused.sOut;
    }
    // Exit 0 says covered with the key loaded, so the refused uncover changed nothing.
    EXPECT_EQ(standin.Kirvo({"status", sRoots}).nExit, 0) << "still covered";
    EXPECT_EQ(member({"cover", sMine}).nExit, 0) << standin.Log();
    EXPECT_EQ(member({"uncover", sMine}).nExit, 0) << standin.Log();

    // A folder that is gone has no owner to show: only root takes its cover off.
    ASSERT_EQ(standin.Kirvo({"cover", sGone}).nExit, 0);
    // Removed only after it was covered, which leaves a cover whose folder no longer exists.
    ASSERT_TRUE(std::filesystem::remove(sGone));
    EXPECT_EQ(member({"uncover", sGone}).nExit, 1);
    EXPECT_EQ(standin.Kirvo({"uncover", sGone}).nExit, 0) << standin.Log();
}

} // namespace

namespace {

// The processes whose command line names sText.
std::vector<std::string> ProcessesNaming(const std::string& sText) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // The arguments in cmdline are separated by null bytes, so the text is found only within a
        // single argument. Entries of /proc that are no processes, and processes that have just
        // ended, read as empty.
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string sLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // /proc/self is the test process under a second name.
        if (sLine.find(sText) != std::string::npos && entry.path().filename() != "self") {
            found.push_back(entry.path().filename().string() + ": " + sLine);
        }
    }
    return found;
}

// Reads from the pipe until sText has come, or it ends, or a minute passes; what came.
std::string ReadUntil(int nPipe, const std::string& sText) {
    std::string sRead;
    char buffer[4096];
    pollfd readable{nPipe, POLLIN, 0};
    // What has come so far is searched as a whole, because the text may arrive split over two
    // reads. The 60000 ms are counted anew for each wait.
    while (sRead.find(sText) == std::string::npos && ::poll(&readable, 1, 60000) == 1) {
        const ssize_t nGot = ::read(nPipe, buffer, sizeof buffer);
        // The end shows in two ways: a pipe reads 0, while a terminal whose other side has closed
        // gives an error. Both end the loop with what was read.
        if (nGot <= 0) {
            break;
        }
        sRead.append(buffer, static_cast<std::size_t>(nGot));
    }
    return sRead;
}

} // namespace

// However the demo ends, its torbixd, its volume and its scratch folder go with it: the
// scratch folder is looked for in a TMPDIR of the test's own, torbixd by its arguments.
TEST_F(EndToEnd, TheDemoCleansUpOnEveryWayOut) {
    struct Case {
        // For the signal cases this is also the name the demo must print after "stopped by".
        const char* pszName;
        std::string sTorbixd;
        int nSignal; // sent once step 3 has begun; 0: the output is closed there instead
        // -1 goes with an end by signal, where there is no exit status.
        int nExit;
    };
    // /bin/false in place of torbixd exits at once, so the demo fails before it has a daemon to
    // talk to.
    const Case cases[] = {
        {"its output closed", TORBIXD_PATH, 0, 1}, {"SIGINT", TORBIXD_PATH, SIGINT, -1},
        {"SIGTERM", TORBIXD_PATH, SIGTERM, -1},    {"SIGHUP", TORBIXD_PATH, SIGHUP, -1},
        {"a failed step", "/bin/false", 0, 1},
    };
    const std::string sTmp = standin.Root() + "/tmp";
    std::filesystem::create_directory(sTmp);
    const char* pszOldTmp = std::getenv("TMPDIR");
    // Copied, because the setenv below may make the pointer from getenv invalid.
    const std::string sOldTmp = pszOldTmp != nullptr ? pszOldTmp : "";
    ::setenv("TMPDIR", sTmp.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        int pipe[2];
        // Close-on-exec keeps the read end out of the demo. If it held one itself, closing the
        // test's end would not break the pipe.
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        // The demo writes into the pipe. The test closes its own copy of the write end right
        // after, or the read below would not see the end of the output when the demo exits.
        const pid_t nPid = standin.StartKirvo({"demo", "--torbixd", c.sTorbixd}, "", pipe[1]);
        ::close(pipe[1]);
        ASSERT_GT(nPid, 0);
        // By step 3 the demo has added a key, so its torbixd is running and there is something to
        // clean up. A demo that fails earlier closes the pipe, and that ends the wait too.
        const std::string sSeen = ReadUntil(pipe[0], "kirvo demo: step 3: ");
        if (c.nSignal != 0) {
            ::kill(nPid, c.nSignal);
            // Read before the pipe is closed, so that the demo can still write its last message.
            const std::string sRest = ReadUntil(pipe[0], "cleaned up\n");
            EXPECT_NE(sRest.find(std::string("kirvo demo: stopped by ") + c.pszName +
                                 "; torbixd, the volume and the scratch folder are cleaned up\n"),
                      std::string::npos)
                << sSeen << sRest;
        }
        ::close(pipe[0]);
        // The pipe is closed by now. With no signal sent, the next write of the demo fails, and it
        // has to end with exit 1 and not be killed by SIGPIPE.
        const KirvoRun run = standin.WaitKirvo(nPid, 120);
        EXPECT_EQ(run.nExit, c.nExit);
        // The demo must die of the signal itself after cleaning up, so that its parent sees what
        // ended it.
        EXPECT_EQ(run.nSignal, c.nSignal);
        EXPECT_TRUE(std::filesystem::is_empty(sTmp)) << sSeen;
        EXPECT_EQ(ProcessesNaming(sTmp), std::vector<std::string>{});
    }
    // A TMPDIR that was not set is removed again, which is not the same as leaving it empty.
    if (pszOldTmp != nullptr) {
        ::setenv("TMPDIR", sOldTmp.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A device that takes the connection and never answers: every wait of kirvo ends, the
// progress watch's too.
TEST_F(EndToEnd, ACoverAgainstASilentDeviceEnds) {
    // The real torbixd is stopped so that the test can bind sockets of its own to the same names.
    const std::string sVolume = standin.VolumeDevice();
    ASSERT_EQ(standin.Stop(), 0);
    std::vector<int> listeners;
    // Both devices are made silent, the one for keys and the one of the volume.
    for (const std::string& sName : {std::string("TORBIX"), sVolume}) {
        const auto address = kirvo::UnixAddress(standin.Devices() + "/" + sName);
        ASSERT_TRUE(address);
        const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(nSocket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address),
                  0);
        // The kernel completes connections up to the backlog without an accept, so kirvo connects
        // and then waits for an answer that does not come.
        ASSERT_EQ(::listen(nSocket, 64), 0);
        listeners.push_back(nSocket);
    }
    // Started without waiting, so that the time limit of WaitKirvo applies and a hang fails the
    // test instead of blocking it.
    const pid_t nPid = standin.StartKirvo({"cover", standin.Work()});
    ASSERT_GT(nPid, 0);
    const KirvoRun run = standin.WaitKirvo(nPid, 150);
    for (const int nSocket : listeners) {
        ::close(nSocket);
    }
    EXPECT_EQ(run.nSignal, 0) << "killed after 150 s";
    EXPECT_EQ(run.nExit, 1) << run.sErr;
    EXPECT_NE(run.sErr.find("kirvo: "), std::string::npos);
}

// A signal at the key prompt, typed (Ctrl-C, Ctrl-\) or sent: kirvo ends by it, and the
// terminal echoes again, whatever shell would have failed to put it back.
TEST_F(EndToEnd, EverySignalThatEndsTheKeyPromptGivesTheEchoBack) {
    struct Case {
        const char* pszName;
        // Control characters that the terminal turns into the signal for the program in its
        // foreground; no Enter is needed.
        const char* pszTyped; // the key that raises it, else it is sent
        int nSignal;
    };
    for (const Case& c : {Case{"Ctrl-C", "\x03", SIGINT}, Case{"Ctrl-\\", "\x1c", SIGQUIT},
                          Case{"SIGTERM", nullptr, SIGTERM}, Case{"SIGHUP", nullptr, SIGHUP}}) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> argvText{KIRVO_PATH, "--library", KIRVO_LIBRARY_PATH, "add-key"};
        std::vector<char*> argv;
        // argv points into the strings of argvText, which therefore must not change before the
        // exec.
        for (std::string& sArg : argvText) {
            argv.push_back(sArg.data());
        }
        argv.push_back(nullptr);
        int nTerminal = -1;
        // The child gets a new terminal as its standard streams and as its controlling terminal,
        // without which a typed Ctrl-C would raise no signal.
        const pid_t nPid = forkpty(&nTerminal, nullptr, nullptr, nullptr);
        ASSERT_GE(nPid, 0);
        if (nPid == 0) {
            // No core file for SIGQUIT.
            const rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
            execv(argv[0], argv.data());
            // Reached only if the exec failed. The child must not return into GoogleTest and run
            // the rest of the tests a second time.
            _exit(127);
        }
        const std::string sPrompt = ReadUntil(nTerminal, "Key: ");
        ASSERT_NE(sPrompt.find("Key: "), std::string::npos) << sPrompt;
        termios during{};
        // The settings belong to the terminal, so they can be read from this side. Echo must be
        // off by the time the prompt appears.
        ASSERT_EQ(tcgetattr(nTerminal, &during), 0);
        EXPECT_FALSE(during.c_lflag & ECHO) << "no echo while the key is typed";
        if (c.pszTyped != nullptr) {
            ASSERT_EQ(write(nTerminal, c.pszTyped, 1), 1);
        } else {
            kill(nPid, c.nSignal);
        }
        int nStatus = 0;
        // The child has to be gone before the settings are read again, or the check could come
        // before the echo is restored.
        ASSERT_EQ(waitpid(nPid, &nStatus, 0), nPid);
        termios after{};
        ASSERT_EQ(tcgetattr(nTerminal, &after), 0);
        close(nTerminal);
        // An ordinary exit with a status is not enough: the parent must see an end by that very
        // signal.
        EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == c.nSignal) << nStatus;
        EXPECT_TRUE(after.c_lflag & ECHO) << "the terminal was left without echo";
    }
}

// A key typed at the prompt with nothing covered to check it against is asked for twice;
// the key held, which the check recognises, is not.
TEST_F(EndToEnd, AKeyTypedWithNothingToCheckItAgainstIsAskedForTwice) {
    struct Case {
        const char* pszName;
        std::vector<std::string> typed; // after each prompt
        int nExit;
        const char* pszSaid;
    };
    // The order matters. Differ must leave no key behind, Agree loads one, and TheKeyHeld needs
    // the key Agree loaded.
    for (const Case& c : {Case{"Differ", {"abc\n", "abd\n"}, 2, "the two keys typed differ"},
                          Case{"Agree", {"abc\n", "abc\n"}, 0, "key added"},
                          Case{"TheKeyHeld", {"abc\n"}, 0, "key already loaded"}}) {
        SCOPED_TRACE(c.pszName);
        int nTerminal = -1;
        const pid_t nPid = forkpty(&nTerminal, nullptr, nullptr, nullptr);
        ASSERT_GE(nPid, 0);
        if (nPid == 0) {
            ::setenv("KIRVO_DEVICE_DIR", standin.Devices().c_str(), 1);
            execl(KIRVO_PATH, KIRVO_PATH, "--library", KIRVO_LIBRARY_PATH, "add-key", nullptr);
            _exit(127);
        }
        std::string sSeen;
        for (std::size_t n = 0; n < c.typed.size(); ++n) {
            const std::string sPrompt = n == 0 ? "Key: " : "Again: ";
            // Each answer waits for its prompt; what was typed before the echo is off would show
            // up in the output.
            sSeen += ReadUntil(nTerminal, sPrompt);
            ASSERT_NE(sSeen.find(sPrompt), std::string::npos) << sSeen;
            ASSERT_EQ(write(nTerminal, c.typed[n].data(), c.typed[n].size()),
                      static_cast<ssize_t>(c.typed[n].size()));
        }
        // A byte that is not expected to come, so the reading goes on until kirvo closes the
        // terminal.
        sSeen += ReadUntil(nTerminal, "\x01"); // to the end
        int nStatus = 0;
        ASSERT_EQ(waitpid(nPid, &nStatus, 0), nPid);
        close(nTerminal);
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == c.nExit) << nStatus << sSeen;
        EXPECT_NE(sSeen.find(c.pszSaid), std::string::npos) << sSeen;
        // The terminal shows what it echoes, so the key itself in the output would mean that the
        // echo was on.
        EXPECT_EQ(sSeen.find("abc"), std::string::npos) << "echoed: " << sSeen;
        if (c.typed.size() == 1) {
            EXPECT_EQ(sSeen.find("Again: "), std::string::npos) << sSeen;
        }
        // Asked only after a failure: del-key would otherwise take away the key that the next case
        // relies on.
        if (c.nExit != 0) {
            EXPECT_EQ(standin.Kirvo({"del-key"}).sOut, "no key was loaded\n")
                << "nothing was added";
        }
    }
}
