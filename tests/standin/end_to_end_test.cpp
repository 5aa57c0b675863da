// kirvo and torbixd together, as a user runs them.
#include "standin_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using standin_test::KirvoRun;
using standin_test::StandinFixture;

namespace {

struct Step {
    std::vector<std::string> arguments;
    std::string sStdin;
    int nExit;
    std::string sJson; // "<work>" stands for the work folder
};

std::string WithWork(std::string sText, const std::string& sWork) {
    for (std::size_t n = 0; (n = sText.find("<work>", n)) != std::string::npos; n += sWork.size()) {
        sText.replace(n, 6, sWork);
    }
    return sText;
}

void RunSteps(const StandinFixture& standin, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        std::vector<std::string> arguments{"--json"};
        for (const std::string& sArg : step.arguments) {
            arguments.push_back(WithWork(sArg, standin.Work()));
        }
        const KirvoRun run = standin.Kirvo(arguments, step.sStdin);
        EXPECT_EQ(run.nExit, step.nExit) << step.arguments[0] << "\n" << run.sErr;
        EXPECT_EQ(run.sOut, WithWork(step.sJson, standin.Work()) + "\n") << run.sErr;
    }
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(standin.Start(), ""); }
    StandinFixture standin;
};

TEST_F(EndToEnd, TheDemoSequence) {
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
             R"({"command":"cover","call":"CoverFolder","path":"<work>","result":1,"answer":"covered","exit":0})"},
            {{"status", "<work>/deep/inside"},
             "",
             0,
             R"({"command":"status","call":"AccessTest","path":"<work>/deep/inside","result":0,"answer":"covered, key loaded","covered":true,"key_loaded":true,"exit":0})"},
            {{"del-key"},
             "",
             0,
             R"({"command":"del-key","call":"DelKey","result":1,"answer":"key deleted","exit":0})"},
            {{"status", "<work>"},
             "",
             3,
             R"({"command":"status","call":"AccessTest","path":"<work>","result":1,"answer":"covered, key not loaded","covered":true,"key_loaded":false,"exit":3})"},
            {{"uncover", "<work>"},
             "",
             0,
             R"({"command":"uncover","call":"UnCoverFolder","path":"<work>","result":1,"answer":"uncovered","exit":0})"},
            {{"status", "<work>"},
             "",
             4,
             R"({"command":"status","call":"AccessTest","path":"<work>","result":2,"answer":"not covered","covered":false,"key_loaded":null,"exit":4})"},
            {{"delete-all-keys"},
             "",
             0,
             R"({"command":"delete-all-keys","call":"DeleteAllKeys","result":1,"answer":"all keys deleted","exit":0})"},
        });
    EXPECT_EQ(standin.Stop(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(standin.Devices()));
}

TEST_F(EndToEnd, RefusalsAreFailedCalls) {
    RunSteps(
        standin,
        {
            // No key loaded: nothing to cover with, nothing to delete.
            {{"cover", "<work>"},
             "",
             1,
             R"j({"command":"cover","call":"CoverFolder","path":"<work>","result":0,"error":{"code":null,"name":null,"message":"<work>: refused by the driver: is the cover's key loaded (kirvo add-key)? (the library does not pass the driver's error code on; torbixd's log has it)"},"exit":1})j"},
            {{"del-key"},
             "",
             1,
             R"({"command":"del-key","call":"DelKey","result":0,"error":{"code":1168,"name":"ERROR_NOT_FOUND","message":"del-key: refused by the driver, error 1168, ERROR_NOT_FOUND: no key is loaded"},"exit":1})"},
            {{"uncover", "<work>"},
             "",
             1,
             R"({"command":"uncover","call":"UnCoverFolder","path":"<work>","result":0,"error":{"code":1168,"name":"ERROR_NOT_FOUND","message":"<work>: refused by the driver, error 1168, ERROR_NOT_FOUND: the folder has no cover of its own"},"exit":1})"},
        });
    EXPECT_NE(standin.Log().find(": cover refused: key 1 is not loaded"), std::string::npos);
}

// The same key again changes nothing, so it is answered and not logged; another key is.
TEST_F(EndToEnd, TheLogCarriesNoKeyMaterial) {
    ASSERT_EQ(standin.Kirvo({"add-key"}, "sekrit-kirvo-key").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"add-key"}, "sekrit-kirvo-key").nExit, 0);
    const std::string sAfterSame = standin.Log();
    ASSERT_EQ(standin.Kirvo({"add-key"}, "sekrit-other-key").nExit, 0);
    const std::string sLog = standin.Log();
    EXPECT_NE(sLog.find("TORBIX: key 1 added\n"), std::string::npos) << sLog;
    EXPECT_EQ(sAfterSame.find("TORBIX: key 1 replaced"), std::string::npos) << sAfterSame;
    EXPECT_NE(sLog.find("TORBIX: key 1 replaced with another key\n"), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("sekrit"), std::string::npos) << sLog;
}

TEST_F(EndToEnd, TheDemoCommandPasses) {
    const KirvoRun run = standin.Kirvo({"demo", "--torbixd", TORBIXD_PATH});
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "passed\n");
    EXPECT_NE(run.sErr.find("kirvo demo: passed: every step gave what it should\n"),
              std::string::npos)
        << run.sErr;
    EXPECT_EQ(run.sErr.find("SendKeyCommand"), std::string::npos) << run.sErr;
}

// With --trace the library's trace of a call stands indented between its step's line and
// the next step's, on standard error with the narration.
TEST_F(EndToEnd, TheDemoShowsTheTraceUnderItsStep) {
    const KirvoRun run = standin.Kirvo({"demo", "--torbixd", TORBIXD_PATH, "--trace"});
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "passed\n");
    const std::size_t nStep = run.sErr.find("kirvo demo: step 2: add a key\n");
    const std::size_t nTrace = run.sErr.find("\n    Start of SendKeyCommand");
    const std::size_t nNext = run.sErr.find("kirvo demo: step 3: ");
    ASSERT_NE(nTrace, std::string::npos) << run.sErr;
    EXPECT_LT(nStep, nTrace);
    EXPECT_LT(nTrace, nNext);
}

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
    EXPECT_EQ(help.sOut.rfind("Usage: kirvo status PATH\n", 0), 0u) << help.sOut;
}

TEST(Durability, ACoverSurvivesARestart) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(), "");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work()}).nExit, 0);
    ASSERT_EQ(standin.Stop(), 0);
    ASSERT_EQ(standin.Start(), "");
    // Keys are in memory only: the cover is back, its key is not.
    EXPECT_EQ(
        standin.Kirvo({"--json", "status", standin.Work()}).sOut,
        R"({"command":"status","call":"AccessTest","path":")" + standin.Work() +
            R"(","result":1,"answer":"covered, key not loaded","covered":true,"key_loaded":false,"exit":3})"
            "\n");
}

TEST(Durability, ACoverSurvivesKillNine) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(), "");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    std::filesystem::create_directory(standin.Work() + "/a");
    std::filesystem::create_directory(standin.Work() + "/b");
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work() + "/a"}).nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work() + "/b"}).nExit, 0);
    ASSERT_EQ(standin.Kirvo({"uncover", standin.Work() + "/a"}).nExit, 0);
    standin.Kill();
    ASSERT_EQ(standin.Start(), "");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    EXPECT_EQ(standin.Kirvo({"status", standin.Work() + "/a"}).nExit, 4);
    EXPECT_NE(standin.Kirvo({"--json", "status", standin.Work() + "/a"}).sOut.find(R"("result":2)"),
              std::string::npos);
    EXPECT_NE(standin.Kirvo({"--json", "status", standin.Work() + "/b"}).sOut.find(R"("result":0)"),
              std::string::npos);
}

TEST(Durability, ADamagedStateFileIsRefused) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(), "");
    const std::string sVolume = standin.VolumeDevice();
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work()}).nExit, 0);
    ASSERT_EQ(standin.Stop(), 0);
    const std::string sFile = standin.State() + "/" + sVolume + ".covers";
    std::filesystem::resize_file(sFile, std::filesystem::file_size(sFile) - 1);
    const std::string sWhy = standin.Start();
    EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sWhy;
    EXPECT_NE(standin.Log().find("refusing to start: " + sVolume +
                                 ".covers is damaged, line 3: "
                                 "the file ends inside a line"),
              std::string::npos)
        << standin.Log();
}

TEST(Peers, AnotherUserIsRefused) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
    }
    const std::vector<std::string> asNobody{"setpriv", "--reuid", "nobody",
                                            "--regid", "nogroup", "--clear-groups"};
    StandinFixture standin;
    ::chmod(standin.Root().c_str(), 0755);
    ASSERT_EQ(standin.Start(), "");
    ::chmod(standin.Devices().c_str(), 0755);

    // The socket's mode keeps nobody out.
    const KirvoRun denied = standin.Kirvo({"add-key"}, "k", asNobody);
    EXPECT_EQ(denied.nExit, 1) << denied.sErr;

    // With the mode opened, the credentials check still does.
    ::chmod((standin.Devices() + "/TORBIX").c_str(), 0666);
    const KirvoRun refused = standin.Kirvo({"add-key"}, "k", asNobody);
    EXPECT_EQ(refused.nExit, 1) << refused.sErr;
    EXPECT_EQ(refused.sOut, "");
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
    ASSERT_EQ(standin.Start({"--group", "nogroup"}), "");
    ::chmod(standin.Devices().c_str(), 0755);
    struct stat status {};
    ASSERT_EQ(::stat((standin.Devices() + "/TORBIX").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    const KirvoRun served = standin.Kirvo(
        {"add-key"}, "k", {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"});
    EXPECT_EQ(served.nExit, 0) << served.sOut << served.sErr;
}

} // namespace
