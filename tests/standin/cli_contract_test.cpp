// kirvo's contract with people and scripts: for every subcommand its answer line, -q,
// --trace, --json (checked against its schema) and exit status, on success and on each
// reason of failure, against a private torbixd.
#include "standin_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <nlohmann/json.hpp>
#include <unistd.h>

using standin_test::KirvoRun;
using standin_test::kRecords;
using standin_test::StandinFixture;

namespace {

using Arguments = std::vector<std::string>;

// A command run to set the scene before the one under test, with what it reads on standard input.
// Only the arguments have their marks filled in; sStdin is passed on as written.
struct Step {
    Arguments arguments;
    std::string sStdin;
};

// One row, run once in each output form with the same expected exit status. Either sAnswer or
// sReason is filled, and an empty sReason is what marks a row as a success. Exit 3 and 4 from
// status are therefore successes here: they come with an answer and no error.
struct ContractCase {
    const char* pszName;
    bool bStartDriver;
    std::vector<Step> setup; // run first, each must exit 0
    Arguments arguments;     // "<work>" and "<dev>" stand for the fixture's folders
    std::string sStdin;
    int nExit;
    // Held without its newline, which the test adds. sReason carries its own newline where the row
    // wants the line to end there, and leaves it out where the rest varies, as after "no Volume{".
    std::string sAnswer; // the line on standard output, empty on failure
    std::string sReason; // the line on standard error, empty on success
    nlohmann::json code; // error.code in the JSON object: a number, or null
    // When this is empty no particular line is looked for, but a successful run under --trace must
    // still write something to standard error.
    std::string sTraced; // a line of the library's trace that --trace shows
};

// A row is built before the fixture that serves it, so its paths are marks until now. "<dev>"
// becomes the folder that holds the driver's sockets, which the reason for a missing driver names.
std::string Fill(std::string sText, const StandinFixture& standin) {
    for (const auto& [sMark, sValue] :
         {std::pair<std::string, std::string>{"<work>", standin.Work()},
          std::pair<std::string, std::string>{"<dev>", standin.Devices()}}) {
        for (std::size_t n = 0; (n = sText.find(sMark, n)) != std::string::npos;
             n += sValue.size()) {
            sText.replace(n, sMark.size(), sValue);
        }
    }
    return sText;
}

Arguments Fill(const Arguments& arguments, const StandinFixture& standin) {
    Arguments filled;
    for (const std::string& sArgument : arguments) {
        filled.push_back(Fill(sArgument, standin));
    }
    return filled;
}

// The option goes before the command, where it counts whatever follows. Appended to {"status",
// "--", "<work>"} it would come after the end of the options and be read as a second path.
Arguments With(const char* pszOption, const Arguments& arguments) {
    Arguments withOption{pszOption};
    withOption.insert(withOption.end(), arguments.begin(), arguments.end());
    return withOption;
}

// The object's fields and their types: see docs/cli.md.
void ExpectSchema(const nlohmann::json& object, const ContractCase& c) {
    ASSERT_TRUE(object.is_object());
    const std::set<std::string> known = {"command",    "call",    "path",      "tags_file",
                                         "result",     "answer",  "covered",   "key_loaded",
                                         "converting", "backend", "encrypted", "cipher",
                                         "error",      "exit",    "version",   "text"};
    for (const auto& [sKey, value] : object.items()) {
        EXPECT_TRUE(known.count(sKey)) << "unknown field " << sKey;
    }
    EXPECT_TRUE(object.at("command").is_string() || object.at("command").is_null());
    EXPECT_EQ(object.at("exit"), c.nExit);
    for (const char* pszText : {"call", "path", "tags_file", "answer"}) {
        if (object.contains(pszText)) {
            EXPECT_TRUE(object[pszText].is_string()) << pszText;
        }
    }
    if (object.contains("result")) {
        EXPECT_TRUE(object["result"].is_number_integer());
        EXPECT_TRUE(object.contains("call"));
    }
    EXPECT_EQ(object.contains("answer"), c.sReason.empty());
    EXPECT_EQ(object.contains("error"), !c.sReason.empty());
    if (object.contains("error")) {
        const nlohmann::json& error = object["error"];
        ASSERT_TRUE(error.is_object());
        EXPECT_EQ(error.size(), 3u);
        EXPECT_EQ(error.at("code"), c.code);
        EXPECT_TRUE(error.at("name").is_string() || error.at("code").is_null());
        EXPECT_TRUE(error.at("message").is_string());
    }
}

class CliContract : public testing::TestWithParam<ContractCase> {};

// Runs the row four times. Each form gets a fresh fixture, because the command under test changes
// what the driver holds: in the row AddKey, a second run against the same torbixd would find the
// key loaded and be refused with 183.
TEST_P(CliContract, EveryOutputForm) {
    const ContractCase& c = GetParam();
    for (const char* pszForm : {"", "-q", "--trace", "--json"}) {
        SCOPED_TRACE(std::string("form ") + pszForm);
        StandinFixture standin;
        std::filesystem::create_directory(standin.Work() + "/sub");
        std::ofstream(standin.Work() + "/file") << "not a folder";
        std::ofstream(standin.Work() + "/tags", std::ios::binary) << std::string("\x01\x02\x03", 3);
        if (c.bStartDriver) {
            ASSERT_EQ(standin.Start(kRecords), "");
        }
        // The setup runs in the plain form whatever pszForm is, so only the command under test
        // carries the option.
        for (const Step& step : c.setup) {
            ASSERT_EQ(standin.Kirvo(Fill(step.arguments, standin), step.sStdin).nExit, 0);
        }
        const Arguments arguments = Fill(c.arguments, standin);
        const std::string sForm = pszForm;
        const KirvoRun run =
            standin.Kirvo(sForm.empty() ? arguments : With(pszForm, arguments), c.sStdin);
        EXPECT_EQ(run.nExit, c.nExit) << run.sOut << run.sErr;
        const std::string sAnswer = c.sAnswer.empty() ? "" : Fill(c.sAnswer, standin) + "\n";
        const std::string sReason = c.sReason.empty() ? "" : "kirvo: " + Fill(c.sReason, standin);
        if (sForm == "--json") {
            ASSERT_EQ(std::count(run.sOut.begin(), run.sOut.end(), '\n'), 1) << run.sOut;
            // With exceptions turned off, bad input gives a discarded value instead of a throw, so
            // the failure can show what kirvo printed.
            const auto object = nlohmann::json::parse(run.sOut, nullptr, false);
            ASSERT_FALSE(object.is_discarded()) << run.sOut;
            ExpectSchema(object, c);
            // Path and answer put together must give the plain line again: "<work>" and
            // "uncovered" make "<work>: uncovered", while "key added" has no path in front. This
            // keeps the two forms from drifting apart.
            if (object.contains("answer")) {
                const std::string sLine =
                    (object.contains("path") ? object["path"].get<std::string>() + ": " : "") +
                    object["answer"].get<std::string>() + "\n";
                EXPECT_EQ(sLine, sAnswer);
            }
            if (object.contains("error")) {
                // The reason's line, whole or its beginning as the table gives it.
                const std::string sMessage =
                    "kirvo: " + object["error"]["message"].get<std::string>();
                // The reason is cut at its first newline, so the hint to --help is not looked for
                // in the message; without a newline, find gives npos and substr keeps all of it.
                // rfind with position 0 then tests for a beginning: the message may say more than
                // the row does.
                EXPECT_EQ(sMessage.rfind(sReason.substr(0, sReason.find('\n')), 0), 0u) << sMessage;
            }
            // With --json the reason is told in the object alone, even on failure.
            EXPECT_EQ(run.sErr, "");
            continue;
        }
        // -q silences the answer and nothing more: the reason on standard error is still looked
        // for below.
        EXPECT_EQ(run.sOut, sForm == "-q" ? "" : sAnswer);
        if (sReason.empty()) {
            EXPECT_EQ(run.sErr.empty(), sForm != "--trace") << run.sErr;
        } else {
            // The reason is the last line, or the last but one before the hint to --help.
            EXPECT_NE(run.sErr.find(sReason), std::string::npos) << run.sErr;
        }
        if (sForm == "--trace" && !c.sTraced.empty()) {
            EXPECT_NE(run.sErr.find(Fill(c.sTraced, standin)), std::string::npos) << run.sErr;
        } else if (sForm != "--trace") {
            // Two pieces of the library's trace stand for the whole of it; neither may leak into a
            // run that did not ask for --trace.
            EXPECT_EQ(run.sErr.find("Start of SendKeyCommand"), std::string::npos);
            EXPECT_EQ(run.sErr.find("FullPathName: "), std::string::npos);
        }
    }
}

const Step kAddKey{{"add-key"}, "a key\n"};
const Step kCover{{"cover", "<work>"}, ""};
// Run after kAddKey and kCover, this leaves a covered folder whose key is gone, which status
// answers with exit 3.
const Step kDelKey{{"del-key"}, ""};
// A default-constructed json is null. ExpectSchema looks at the code only when there is an error,
// so in the rows that succeed it just fills the place.
const nlohmann::json kNoCode;

INSTANTIATE_TEST_SUITE_P(
    Table, CliContract,
    testing::Values(
        ContractCase{"AddKey",
                     true,
                     {},
                     {"add-key"},
                     "a key\n",
                     0,
                     "key added",
                     "",
                     kNoCode,
                     "Start of SendKeyCommand"},
        // The same key again is no error, with --replace or without: nothing changes.
        ContractCase{"AddKeyAgain",
                     true,
                     {kAddKey},
                     {"add-key"},
                     "a key\n",
                     0,
                     "key already loaded",
                     "",
                     kNoCode,
                     "   - tag = 12:ZYNTag_KeyReplaced"},
        ContractCase{"AddKeyAgainReplacing",
                     true,
                     {kAddKey},
                     {"add-key", "--replace"},
                     "a key\n",
                     0,
                     "key already loaded",
                     "",
                     kNoCode,
                     "   - tag = 12:ZYNTag_KeyReplaced"},
        // records covers encrypt nothing, so nothing locks to be named.
        ContractCase{"AddKeyReplacing",
                     true,
                     {kAddKey},
                     {"add-key", "--replace"},
                     "another key\n",
                     0,
                     "key replaced",
                     "",
                     kNoCode,
                     "   - tag = 12:ZYNTag_KeyReplaced"},
        // Only torbixd's key check is asked, which the library does not trace.
        ContractCase{"AddKeyWhileOneIsLoaded",
                     true,
                     {kAddKey},
                     {"add-key"},
                     "a typo\n",
                     1,
                     "",
                     "add-key: another key is loaded; add-key --replace replaces it\n",
                     183,
                     ""},
        ContractCase{"DelKey",
                     true,
                     {kAddKey},
                     {"del-key"},
                     "",
                     0,
                     "key deleted",
                     "",
                     kNoCode,
                     "SendKeyCommand: Calling IOCTL"},
        ContractCase{"DelKeyWithNoKey",
                     true,
                     {},
                     {"del-key"},
                     "",
                     0,
                     "no key was loaded",
                     "",
                     kNoCode,
                     "Error code = 1168"},
        ContractCase{"DeleteAllKeys",
                     true,
                     {},
                     {"delete-all-keys"},
                     "",
                     0,
                     "all keys deleted",
                     "",
                     kNoCode,
                     "SendKeyCommand: nAttachBlob is 0"},
        ContractCase{"Cover",
                     true,
                     {kAddKey},
                     {"cover", "<work>"},
                     "",
                     0,
                     "<work>: covered (records back end: this cover encrypts nothing)",
                     "",
                     kNoCode,
                     "FullPathName: <work>"},
        ContractCase{"CoverWithTags",
                     true,
                     {kAddKey},
                     {"cover", "--tags-file=<work>/tags", "<work>"},
                     "",
                     0,
                     "<work>: covered (records back end: this cover encrypts nothing)",
                     "",
                     kNoCode,
                     "19:ZYNTag_UserBlob    size 3"},
        ContractCase{"CoverWithNoKey",
                     true,
                     {},
                     {"cover", "<work>"},
                     "",
                     1,
                     "",
                     "<work>: refused by torbixd, error 1168, ERROR_NOT_FOUND: key 1 is not "
                     "loaded\n",
                     1168,
                     "PathName: "},
        ContractCase{"Uncover",
                     true,
                     {kAddKey, kCover},
                     {"uncover", "<work>"},
                     "",
                     0,
                     "<work>: uncovered",
                     "",
                     kNoCode,
                     "VolumeName: \\\\.\\Volume{"},
        ContractCase{"UncoverWithNoCover",
                     true,
                     {},
                     {"uncover", "<work>"},
                     "",
                     1,
                     "",
                     "<work>: refused by torbixd, error 1168, ERROR_NOT_FOUND: the folder has "
                     "no cover of its own\n",
                     1168,
                     ""},
        ContractCase{"UncoverUnderACover",
                     true,
                     {kAddKey, kCover},
                     {"uncover", "<work>/sub"},
                     "",
                     1,
                     "",
                     "<work>/sub: refused by torbixd, error 1168, ERROR_NOT_FOUND: the folder "
                     "has no cover of its own\n",
                     1168,
                     ""},
        ContractCase{
            "StatusCoveredKeyLoaded",
            true,
            {kAddKey, kCover},
            {"status", "<work>/sub"},
            "",
            0,
            "<work>/sub: covered, key loaded (records back end: this cover encrypts nothing)",
            "",
            kNoCode,
            "PathName: <work>/sub"},
        ContractCase{
            "StatusKeyNotLoaded",
            true,
            {kAddKey, kCover, kDelKey},
            {"status", "<work>"},
            "",
            3,
            "<work>: covered, key not loaded (records back end: this cover encrypts nothing)",
            "",
            kNoCode,
            ""},
        ContractCase{"StatusNotCovered",
                     true,
                     {},
                     {"status", "<work>"},
                     "",
                     4,
                     "<work>: not covered",
                     "",
                     kNoCode,
                     ""},
        ContractCase{"StatusOfAPathThatIsNot",
                     true,
                     {},
                     {"status", "<work>/missing"},
                     "",
                     1,
                     "",
                     "<work>/missing: no such folder\n",
                     3,
                     ""},
        ContractCase{"CoverOfAFile",
                     true,
                     {kAddKey},
                     {"cover", "<work>/file"},
                     "",
                     1,
                     "",
                     "<work>/file: not a folder\n",
                     267,
                     ""},
        ContractCase{"AddKeyWithNoDriver",
                     false,
                     {},
                     {"add-key"},
                     "k",
                     1,
                     "",
                     "no TORBIX in <dev>: is torbixd running?\n",
                     2,
                     ""},
        ContractCase{"StatusWithNoDriver",
                     false,
                     {},
                     {"status", "--", "<work>"},
                     "",
                     1,
                     "",
                     "<work>: no Volume{",
                     2,
                     "Unable to open volume."},
        ContractCase{"NoLibrary",
                     true,
                     {},
                     {"--library", "<work>/none.so", "del-key"},
                     "",
                     1,
                     "",
                     "cannot load <work>/none.so: ",
                     126,
                     ""},
        ContractCase{"UnknownCommand",
                     false,
                     {},
                     {"bogus"},
                     "",
                     2,
                     "",
                     "unknown command 'bogus'\nTry 'kirvo --help'.\n",
                     87,
                     ""},
        ContractCase{"UnknownOption",
                     false,
                     {},
                     {"status", "--bogus=1", "<work>"},
                     "",
                     2,
                     "",
                     "unknown option '--bogus'\nTry 'kirvo --help'.\n",
                     87,
                     ""},
        ContractCase{"NoPath", false, {}, {"uncover"}, "", 2, "", "uncover needs a PATH\n", 87, ""},
        ContractCase{"KeyOnTheCommandLine",
                     false,
                     {},
                     {"add-key", "hunter2"},
                     "",
                     2,
                     "",
                     "add-key takes no arguments (not shown: the key is read from --key-file or "
                     "standard input, never from the command line)\n",
                     87,
                     ""},
        ContractCase{"OptionOfAnotherCommand",
                     false,
                     {},
                     {"status", "--key-file=k", "<work>"},
                     "",
                     2,
                     "",
                     "--key-file is not an option of status\n",
                     87,
                     ""},
        ContractCase{"TagsFileIsAFolder",
                     true,
                     {kAddKey},
                     {"cover", "--tags-file", "<work>", "<work>"},
                     "",
                     2,
                     "",
                     "the tags file <work> is a folder\n",
                     87,
                     ""},
        ContractCase{"TagsFileIsADevice",
                     true,
                     {kAddKey},
                     {"cover", "--tags-file", "/dev/zero", "<work>"},
                     "",
                     2,
                     "",
                     "the tags file /dev/zero is neither a regular file nor a pipe\n",
                     87,
                     ""},
        ContractCase{"TagsTooLong",
                     true,
                     {kAddKey},
                     {"cover", "--tags-file=-", "<work>"},
                     std::string(65536, 'x'),
                     2,
                     "",
                     "the tags file - holds more than 65535 bytes\n",
                     87,
                     ""},
        ContractCase{"EmptyKey", true, {}, {"add-key"}, "", 2, "", "the key is empty\n", 87, ""}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

// The key is not the only secret: an option given to add-key is not echoed either.
TEST(CliContract, AddKeyNeverEchoesWhatItIsGiven) {
    // No driver is started, and an add-key that looked for one would exit 1, so exit 2 shows that
    // the arguments themselves were refused. The list with --json puts the word both in an option
    // and in an operand.
    StandinFixture standin;
    for (const Arguments& arguments :
         {Arguments{"add-key", "hunter2"}, Arguments{"add-key", "--hunter2"},
          Arguments{"--json", "add-key", "--hunter2=x", "hunter2"}}) {
        const KirvoRun run = standin.Kirvo(arguments, "k");
        EXPECT_EQ(run.nExit, 2);
        EXPECT_EQ((run.sOut + run.sErr).find("hunter2"), std::string::npos) << run.sOut << run.sErr;
    }
}

// A pipe that never ends is read up to one byte past the limit, then refused.
TEST(CliContract, AnEndlessPipeIsRefused) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(kRecords), "");
    // The words after the script are kirvo's own command line, so its program becomes $0 and its
    // arguments "$@". No key is loaded, which alone would give exit 1; exit 2 shows that the tags
    // are read and refused before that matters.
    const KirvoRun run = standin.Kirvo({"cover", "--tags-file=-", standin.Work()}, "",
                                       {"sh", "-c", "exec \"$0\" \"$@\" </dev/zero"});
    EXPECT_EQ(run.nExit, 2);
    EXPECT_EQ(run.sErr, "kirvo: the tags file - holds more than 65535 bytes\n");
}

// The result that cannot be written is a failure, whatever the call gave.
TEST(CliContract, AClosedStandardOutputFails) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(kRecords), "");
    // With standard output open these would exit with 4, 2 and 0. Only the last shows by its exit
    // status that the failed write counts; for the other two the message is what proves it.
    for (const Arguments& arguments :
         {Arguments{"--json", "status", standin.Work()}, Arguments{"--json", "bogus"},
          Arguments{"delete-all-keys"}}) {
        // ">&-" closes descriptor 1 before kirvo starts. The next file or socket opened would
        // normally get that free number and swallow the answer, so "Bad file descriptor" in the
        // message also shows that nothing had taken its place.
        const KirvoRun run = standin.Kirvo(arguments, "", {"sh", "-c", "exec \"$0\" \"$@\" >&-"});
        EXPECT_NE(run.nExit, 0);
        EXPECT_NE(run.sErr.find("kirvo: cannot write to standard output: Bad file descriptor\n"),
                  std::string::npos)
            << run.sErr;
    }
}

TEST(CliContract, HelpVersionAndUsage) {
    // No driver is started here: help and version have to work without one.
    StandinFixture standin;
    const KirvoRun help = standin.Kirvo({"--help"});
    EXPECT_EQ(help.nExit, 0);
    EXPECT_EQ(help.sOut.rfind("Usage: kirvo [OPTION]... COMMAND [ARGUMENT]...\n", 0), 0u);
    EXPECT_NE(help.sOut.find("KIRVO_DEVICE_DIR"), std::string::npos);
    EXPECT_EQ(standin.Kirvo({"help"}).sOut, help.sOut);
    EXPECT_EQ(standin.Kirvo({"help", "status"}).sOut, standin.Kirvo({"status", "-h"}).sOut);
    // Without this, two equally empty outputs would satisfy the comparison above.
    EXPECT_EQ(standin.Kirvo({"help", "status"}).sOut.rfind("Usage: kirvo status PATH\n", 0), 0u);
    EXPECT_EQ(standin.Kirvo({"--version"}).sOut, "kirvo 1.0.0\n");
    const auto version = nlohmann::json::parse(standin.Kirvo({"--json", "--version"}).sOut);
    EXPECT_EQ(version["version"], "1.0.0");
    EXPECT_EQ(version["exit"], 0);
}

// Without access to the sockets the reason names the socket, its owner and its mode.
TEST(CliContract, NotAllowedNamesTheSocket) {
    // Changing the user takes root, and setpriv is the tool that does it; where either is lacking
    // the test is skipped, not failed.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
    }
    StandinFixture standin;
    // nobody must be able to pass through the folders above the socket, or the refusal would come
    // from a folder and not from the socket's own mode 0600.
    std::filesystem::permissions(standin.Root(), std::filesystem::perms(0755));
    ASSERT_EQ(standin.Start(kRecords), "");
    std::filesystem::permissions(standin.Devices(), std::filesystem::perms(0755));
    // --clear-groups drops the groups inherited from root, which might otherwise still give
    // access.
    const Arguments asNobody{"setpriv", "--reuid", "nobody",
                             "--regid", "nogroup", "--clear-groups"};
    const KirvoRun keys = standin.Kirvo({"--json", "del-key"}, "", asNobody);
    EXPECT_EQ(keys.nExit, 1);
    const auto object = nlohmann::json::parse(keys.sOut);
    // No key is loaded, so a del-key that reached torbixd would report 1168; 5 shows that it
    // stopped at the socket.
    EXPECT_EQ(object["error"]["code"], 5);
    EXPECT_EQ(object["error"]["name"], "ERROR_ACCESS_DENIED");
    EXPECT_EQ(
        object["error"]["message"].get<std::string>().rfind(
            "not allowed to use " + standin.Devices() + "/TORBIX (owner root:root, mode 0600)", 0),
        0u)
        << object.dump();
    // status goes to the volume's socket, not to TORBIX, so the refusal is checked there too. The
    // name is matched only up to "{", as the test does not know what follows.
    const KirvoRun folder = standin.Kirvo({"status", standin.Work()}, "", asNobody);
    EXPECT_EQ(folder.nExit, 1);
    EXPECT_NE(folder.sErr.find(": not allowed to use " + standin.Devices() + "/Volume{"),
              std::string::npos)
        << folder.sErr;
}

} // namespace

namespace {

// One attached volume is "1 volume".
TEST(TorbixdLog, CountsItsVolumesInEnglish) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(kRecords), "");
    // The " in" right after "1 volume" is what rules out "1 volumes". The log is read straight
    // after Start with no wait, so the line has to be there when Start returns.
    EXPECT_NE(standin.Log().find("torbixd: serving 1 volume in " + standin.Devices() + ", "),
              std::string::npos)
        << standin.Log();
}

} // namespace
