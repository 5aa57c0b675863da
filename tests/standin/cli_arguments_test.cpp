// kirvo reads its arguments the GNU way: options before, between or after the operands,
// "--" ends them, long options only by their whole name, and a bad option gets one line
// and the hint to --help. What is given to add-key is never shown back.
#include "standin_fixture.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using standin_test::KirvoRun;
using standin_test::kRecords;
using standin_test::StandinFixture;

namespace {

using Arguments = std::vector<std::string>;

// Puts the fixture's own paths in place of the marks, since a table row is written before its
// fixture exists. It serves arguments and expected output alike, so both name the same folder.
std::string Fill(std::string sText, const StandinFixture& standin) {
    for (const auto& [sMark, sValue] :
         {std::pair<std::string, std::string>{"<work>", standin.Work()},
          std::pair<std::string, std::string>{"<lib>", KIRVO_LIBRARY_PATH}}) {
        // The search goes on after the inserted value, not at its start: a value that held its own
        // mark would otherwise be replaced again without end.
        for (std::size_t n = 0; (n = sText.find(sMark, n)) != std::string::npos;
             n += sValue.size()) {
            sText.replace(n, sMark.size(), sValue);
        }
    }
    return sText;
}

// Each argument is filled by itself, so a path with a space in it stays one argument and the count
// does not change.
Arguments Fill(const Arguments& arguments, const StandinFixture& standin) {
    Arguments filled;
    for (const std::string& sArgument : arguments) {
        filled.push_back(Fill(sArgument, standin));
    }
    return filled;
}

// kirvo run with the work folder as its working directory, which holds a folder named
// "-" and one named "-odd": an option's value taken for the operand would show there.
KirvoRun InWork(const StandinFixture& standin, const Arguments& arguments,
                const std::string& sStdin = "") {
    // The words after the script become the shell's $0 and $1: "sh" and the work folder. After cd,
    // shift drops the folder, and exec runs what is left, the kirvo command line, with each
    // argument kept whole by the quoted "$@".
    return standin.Kirvo(Fill(arguments, standin), sStdin,
                         {"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", standin.Work()});
}

// One row: a command line with its options in some place, and what it must print and return. The
// check, where there is one, is a second command that shows which folder the first one worked on.
struct OrderCase {
    const char* pszName;
    Arguments setup;     // run first with the key on standard input, must exit 0
    Arguments arguments; // "<work>" and "<lib>" stand for the work folder and the library
    std::string sStdin;
    int nExit;
    std::string sOut;
    Arguments check; // then run: its standard output must be sCheck
    std::string sCheck;
};

class ArgumentOrder : public testing::TestWithParam<OrderCase> {};

// Each row gets its own fixture, so no key or cover is carried from one row to the next. The
// folders and files are made first because the rows name them by relative path, such as key or
// tags, and InWork starts kirvo in the work folder.
TEST_P(ArgumentOrder, OptionsAfterTheOperandAreOptions) {
    const OrderCase& c = GetParam();
    StandinFixture standin;
    for (const char* pszFolder : {"/-", "/-odd", "/sub"}) {
        std::filesystem::create_directory(standin.Work() + pszFolder);
    }
    std::ofstream(standin.Work() + "/key") << "a key";
    std::ofstream(standin.Work() + "/tags", std::ios::binary) << "tags";
    ASSERT_EQ(standin.Start(kRecords), "");
    // The key goes in on standard input because the setup gives add-key no --key-file. A failed
    // setup ends the row at once: cover without a key would fail for a reason that has nothing to
    // do with the order of arguments.
    if (!c.setup.empty()) {
        const KirvoRun setup = InWork(standin, c.setup, "a key");
        ASSERT_EQ(setup.nExit, 0) << setup.sErr;
    }
    const KirvoRun run = InWork(standin, c.arguments, c.sStdin);
    EXPECT_EQ(run.nExit, c.nExit) << run.sErr;
    // Standard output is compared whole. Standard error is only printed on a mismatch, so a row
    // such as JsonAfterEndOfOptionsIsAPath checks exit 1 and an empty output, not the reason.
    EXPECT_EQ(run.sOut, Fill(c.sOut, standin)) << run.sErr;
    // The exit status of the check is not compared: status on a folder with no cover exits 4
    // although it did its work.
    if (!c.check.empty()) {
        EXPECT_EQ(InWork(standin, c.check).sOut, Fill(c.sCheck, standin));
    }
}

const Arguments kAddKey{"add-key"};

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentOrder,
    testing::Values(
        OrderCase{"AddKeyKeyFile", {}, {"add-key", "--key-file=key"}, "", 0, "key added\n", {}, ""},
        OrderCase{"AddKeyKeyFileApart",
                  {},
                  {"add-key", "--key-file", "key"},
                  "",
                  0,
                  "key added\n",
                  {},
                  ""},
        OrderCase{"AddKeyReplaceLast",
                  kAddKey,
                  {"add-key", "--key-file", "key", "--replace"},
                  "",
                  0,
                  "key already loaded\n",
                  {},
                  ""},
        OrderCase{"AddKeyReplaceFirst",
                  kAddKey,
                  {"--replace", "add-key", "--key-file=key"},
                  "",
                  0,
                  "key already loaded\n",
                  {},
                  ""},
        OrderCase{"DelKeyQuiet", kAddKey, {"del-key", "-q"}, "", 0, "", {}, ""},
        OrderCase{"DeleteAllKeysLibrary",
                  kAddKey,
                  {"delete-all-keys", "--library=<lib>"},
                  "",
                  0,
                  "all keys deleted\n",
                  {},
                  ""},
        // The folder named is covered, not the one named like the tags file's value.
        OrderCase{"CoverTagsFile",
                  kAddKey,
                  {"cover", "<work>/sub", "--tags-file=tags"},
                  "",
                  0,
                  "<work>/sub: covered (records back end: this cover encrypts nothing)\n",
                  {"status", "-"},
                  "-: not covered\n"},
        OrderCase{"CoverTagsFileApart",
                  kAddKey,
                  {"cover", "<work>/sub", "--tags-file", "-"},
                  "tags",
                  0,
                  "<work>/sub: covered (records back end: this cover encrypts nothing)\n",
                  {"status", "-"},
                  "-: not covered\n"},
        OrderCase{
            "CoverTagsFileBetween",
            kAddKey,
            {"cover", "--tags-file", "-", "<work>/sub"},
            "tags",
            0,
            "<work>/sub: covered (records back end: this cover encrypts nothing)\n",
            {"status", "<work>/sub"},
            "<work>/sub: covered, key loaded (records back end: this cover encrypts nothing)\n"},
        OrderCase{"StatusJson",
                  {},
                  {"status", "<work>/sub", "--json"},
                  "",
                  4,
                  "{\"command\":\"status\",\"call\":\"AccessTest\",\"path\":\"<work>/sub\","
                  "\"result\":2,\"answer\":\"not covered\",\"covered\":false,\"key_loaded\":null,"
                  "\"backend\":\"records\",\"encrypted\":false,\"exit\":4}\n",
                  {},
                  ""},
        OrderCase{"StatusTraceAndQuiet",
                  {},
                  {"status", "<work>/sub", "-v", "--quiet"},
                  "",
                  4,
                  "",
                  {},
                  ""},
        OrderCase{"StatusHelp",
                  {},
                  {"status", "<work>/sub", "--help"},
                  "",
                  0,
                  "Usage: kirvo status PATH\n"
                  "Asks how the folder stands with AccessTest. Answers and exit status:\n"
                  "  PATH: covered, key loaded      0\n"
                  "  PATH: covered, key not loaded  3\n"
                  "  PATH: not covered              4\n"
                  "  PATH: being converted          5 (a cover or uncover of it is under way)\n"
                  "and 1 with the reason on standard error when the driver cannot tell.\n",
                  {},
                  ""},
        OrderCase{
            "HelpVersion", {}, {"help", "status", "--version"}, "", 0, "kirvo 1.0.0\n", {}, ""},
        // "--" ends the options: what follows is an operand, however it looks.
        OrderCase{
            "EndOfOptions", {}, {"status", "--", "-odd"}, "", 4, "-odd: not covered\n", {}, ""},
        OrderCase{
            "EndOfOptionsBeforeTheCommand", {}, {"-q", "--", "status", "-odd"}, "", 4, "", {}, ""},
        OrderCase{
            "JsonAfterEndOfOptionsIsAPath", {}, {"status", "--", "--json"}, "", 1, "", {}, ""}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

// uncover, whose own refusal would look alike, takes the cover off the folder named.
TEST(ArgumentOrder, UncoverWithTheOptionLast) {
    StandinFixture standin;
    ASSERT_EQ(standin.Start(kRecords), "");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "a key").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work(), "-q"}).nExit, 0);
    const KirvoRun run = standin.Kirvo({"uncover", standin.Work(), "--json"});
    EXPECT_EQ(run.nExit, 0) << run.sOut;
    // The answer is read from JSON, so the test also fails if --json after the path is not taken
    // as an option.
    EXPECT_EQ(nlohmann::json::parse(run.sOut)["answer"], "uncovered");
}

// A bad option is one line and the hint, wherever it stands.
TEST(ArgumentOrder, ABadOptionGetsOneLineAndTheHint) {
    // No driver is started: a status that got as far as looking for one would exit 1, so exit 2
    // shows that the arguments were refused before that.
    StandinFixture standin;
    for (const Arguments& arguments :
         {Arguments{"--bogus", "status", "/"}, Arguments{"status", "--bogus", "/"},
          Arguments{"status", "/", "--bogus"}, Arguments{"status", "/", "--bogus=x"}}) {
        const KirvoRun run = standin.Kirvo(arguments);
        EXPECT_EQ(run.nExit, 2);
        EXPECT_EQ(run.sOut, "");
        // The part from "=" on is left out of the message, so --bogus=x gives the same line as
        // --bogus.
        EXPECT_EQ(run.sErr, "kirvo: unknown option '--bogus'\nTry 'kirvo --help'.\n");
    }
    const struct {
        Arguments arguments;
        const char* pszErr;
    } others[] = {
        {{"status", "/", "-x"}, "kirvo: unknown option '-x'\n"},
        {{"status", "/", "--library"}, "kirvo: option '--library' needs a value\n"},
        // Only the whole name is an option, never a part of it.
        {{"status", "/", "--js"}, "kirvo: unknown option '--js'\n"},
        {{"status", "/", "--tags-file=x"}, "kirvo: --tags-file is not an option of status\n"},
        {{"status", "/", "--replace"}, "kirvo: --replace is not an option of status\n"},
        {{"status", "/", "--json=x"}, "kirvo: option '--json' takes no value\n"},
        {{"status", "/", "/"}, "kirvo: status takes one PATH\n"},
    };
    for (const auto& other : others) {
        const KirvoRun run = standin.Kirvo(other.arguments);
        EXPECT_EQ(run.nExit, 2);
        EXPECT_EQ(run.sErr, std::string(other.pszErr) + "Try 'kirvo --help'.\n");
    }
}

// Whatever form a key typed on the command line takes, no line shows it.
TEST(ArgumentOrder, WhatAddKeyIsGivenIsNeverShown) {
    StandinFixture standin;
    // The driver runs and standard input holds a key, so a kirvo that dropped the odd argument and
    // went on would add that key and exit 0, which the check on nExit catches.
    ASSERT_EQ(standin.Start(kRecords), "");
    for (const Arguments& arguments :
         {Arguments{"add-key", "--key=SECRET"}, Arguments{"add-key", "--key", "SECRET"},
          Arguments{"--key=SECRET", "add-key"}, Arguments{"add-key", "--key-fil=SECRET"},
          Arguments{"add-key", "--SECRET"}, Arguments{"add-key", "-SECRET"},
          Arguments{"add-key", "SECRET"}, Arguments{"add-key", "--", "--SECRET"},
          Arguments{"add-key", "--key-file=SECRET"}, Arguments{"SECRET", "add-key"},
          Arguments{"add-key", "--tags-file=SECRET"}, Arguments{"add-key", "--SECRET="}}) {
        for (const char* pszForm : {"", "--json", "--trace"}) {
            Arguments withForm = arguments;
            if (*pszForm != '\0') {
                // The form goes in front so that the arguments keep their order; after the "--" of
                // one row it would be an operand and not a form at all.
                withForm.insert(withForm.begin(), pszForm);
            }
            const KirvoRun run = standin.Kirvo(withForm, "k");
            EXPECT_NE(run.nExit, 0) << withForm[1];
            // Both streams are searched because the reason goes to standard error in the plain
            // form and into the object on standard output with --json.
            EXPECT_EQ((run.sOut + run.sErr).find("SECRET"), std::string::npos)
                << run.sOut << run.sErr;
        }
    }
}

} // namespace
