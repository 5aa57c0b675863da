// kirvo.exe under Wine with no driver, run as a user runs it. Its outputs are in text
// mode, so every line arrives ending in CR LF.
#include "run_kirvo.h"

#include <gtest/gtest.h>

#include <string>

namespace kirvo::test {
namespace {

// A stream checked whole, or only by how it starts.
struct Expected {
    std::string sText;
    bool bWhole = true;
};

Expected Starts(std::string sText) {
    return {std::move(sText), false};
}

void ExpectStream(const char* pszName, const std::string& sActual, const Expected& expected) {
    if (expected.bWhole) {
        EXPECT_EQ(sActual, expected.sText) << pszName;
    } else {
        EXPECT_EQ(sActual.substr(0, expected.sText.size()), expected.sText) << pszName;
    }
}

struct Case {
    const char* pszName;
    std::wstring arguments;
    std::string sStdin;
    unsigned long nExit;
    Expected out;
    Expected err;
};

class KirvoExeTest : public testing::TestWithParam<Case> {};

TEST_P(KirvoExeTest, ExitsAndWritesAsItShould) {
    const Case& c = GetParam();
    const KirvoRun run = RunKirvo(c.arguments, c.sStdin);
    EXPECT_EQ(run.nExit, c.nExit) << run.sErr;
    ExpectStream("standard output", run.sOut, c.out);
    ExpectStream("standard error", run.sErr, c.err);
}

const Case kCases[] = {
    {"Help", L"--help", "", 0, Starts("Usage: kirvo [OPTION]... COMMAND [ARGUMENT]...\r\n"), {}},
    {"DemoHelp",
     L"demo --help",
     "",
     0,
     {"usage: kirvo demo\r\n"
      "Not available on Windows: the demo starts torbixd, the Linux stand-in for the driver,\r\n"
      "and runs the whole round trip against it. Exit status 2.\r\n"},
     {}},
    // The folder's real volume opens and its device call fails: 255, where a volume that
    // did not open gives 253. The reason is the system's last error after the call.
    {"StatusReachesTheVolume", L"status C:\\", "", 1, {}, Starts("kirvo: C:\\: ")},
    {"TraceGoesToStderr", L"--trace status C:\\", "", 1, {}, Starts("FullPathName: C:\\\r\n")},
    {"JsonIsOneObject",
     L"--json status C:\\",
     "",
     1,
     Starts("{\"command\":\"status\",\"call\":\"AccessTest\",\"path\":\"C:\\\\\",\"result\":255,"
            "\"error\":{\"code\":"),
     {}},
    // A UTF-16 argument comes through as UTF-8; the folder is checked before the call.
    {"JsonKeepsAWideArgument",
     L"--json status C:\\D\u00e4t\u00e4",
     "",
     1,
     {"{\"command\":\"status\",\"path\":\"C:\\\\D\xc3\xa4t\xc3\xa4\",\"error\":{\"code\":3,"
      "\"name\":\"ERROR_PATH_NOT_FOUND\",\"message\":\"C:\\\\D\xc3\xa4t\xc3\xa4: no such "
      "folder\"},\"exit\":1}\r\n"},
     {}},
    // No driver: the key command fails, and writes the key nowhere.
    {"AddKeyFromStdin",
     L"add-key",
     "sekrit-kirvo-key-7f3a\r\n",
     1,
     {},
     {"kirvo: cannot open the driver's control device TORBIX, error 2, ERROR_FILE_NOT_FOUND: no "
      "such file: is the driver loaded?\r\n"}},
    {"AddKeyJson",
     L"--json add-key",
     "sekrit-kirvo-key-7f3a",
     1,
     {"{\"command\":\"add-key\",\"call\":\"AddEncryptionKey\",\"result\":0,\"error\":{\"code\":2,"
      "\"name\":\"ERROR_FILE_NOT_FOUND\",\"message\":\"cannot open the driver's control device "
      "TORBIX, error 2, ERROR_FILE_NOT_FOUND: no such file: is the driver loaded?\"},"
      "\"exit\":1}\r\n"},
     {}},
    // Bad usage: nothing is called; one line and the hint.
    {"NoCommand", L"", "", 2, {}, {"kirvo: no command given\r\nTry 'kirvo --help'.\r\n"}},
    {"UnknownCommand",
     L"frobnicate",
     "",
     2,
     {},
     {"kirvo: unknown command 'frobnicate'\r\nTry 'kirvo --help'.\r\n"}},
    {"StatusWithoutAPath",
     L"status",
     "",
     2,
     {},
     {"kirvo: status needs a PATH\r\nTry 'kirvo --help'.\r\n"}},
    {"TwoPaths", L"uncover C:\\a C:\\b", "", 2, {}, Starts("kirvo: uncover takes one PATH\r\n")},
    {"LibraryWithoutAFile",
     L"--library",
     "",
     2,
     {},
     Starts("kirvo: option '--library' needs a value\r\n")},
    {"EmptyKey", L"add-key", "", 2, {}, Starts("kirvo: the key is empty\r\n")},
    {"Demo",
     L"demo",
     "",
     2,
     {},
     {"kirvo: demo is not available on Windows: it starts torbixd, the Linux stand-in for the "
      "driver\r\n"}},
    // The library is loaded at run time: a missing one is a failed call.
    {"MissingLibrary",
     L"--library C:\\nowhere\\KIRVO.dll del-key",
     "",
     1,
     {},
     Starts("kirvo: cannot load C:\\nowhere\\KIRVO.dll: Windows error 126")},
};

INSTANTIATE_TEST_SUITE_P(Cases, KirvoExeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.pszName);
                         });

} // namespace
} // namespace kirvo::test
