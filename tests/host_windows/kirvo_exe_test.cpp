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
    {"Help",
     L"--help",
     "",
     0,
     Starts("usage: kirvo [--json] [--library FILE] COMMAND [ARGS]\r\n"),
     {}},
    {"DemoHelp",
     L"demo --help",
     "",
     0,
     {"usage: kirvo demo\r\n"
      "Not available on Windows: the demo starts torbixd, the Linux stand-in for the driver,\r\n"
      "and runs the whole round trip against it. Exit status 2.\r\n"},
     {}},
    // The folder's real volume opens and its device call fails: 255, where a volume that
    // did not open gives 253. Whether C:\Data exists (another test may make it) changes
    // only the middle of the trace.
    {"StatusReachesTheVolume",
     L"status C:\\Data",
     "",
     1,
     Starts("FullPathName: C:\\Data\r\n"),
     {"kirvo: AccessTest path=C:\\Data: 255 (the call failed)\r\n"}},
    {"JsonIsOneObjectAndTheTraceGoesToStderr",
     L"--json status C:\\Data",
     "",
     1,
     {"{\"call\":\"AccessTest\",\"path\":\"C:\\\\Data\",\"result\":255,"
      "\"meaning\":\"the call failed\"}\r\n"},
     Starts("FullPathName: C:\\Data\r\n")},
    // A UTF-16 argument comes through as UTF-8.
    {"JsonKeepsAWideArgument",
     L"--json status C:\\D\u00e4t\u00e4",
     "",
     1,
     {"{\"call\":\"AccessTest\",\"path\":\"C:\\\\D\xc3\xa4t\xc3\xa4\",\"result\":255,"
      "\"meaning\":\"the call failed\"}\r\n"},
     Starts("FullPathName: C:\\D")},
    // No driver: the key command fails, and writes the key nowhere.
    {"AddKeyFromStdin",
     L"add-key",
     "sekrit-kirvo-key-7f3a\r\n",
     1,
     {},
     {"kirvo: AddEncryptionKey: 0 (failure)\r\n"}},
    {"AddKeyJson",
     L"--json add-key",
     "sekrit-kirvo-key-7f3a",
     1,
     {"{\"call\":\"AddEncryptionKey\",\"result\":0,\"meaning\":\"failure\"}\r\n"},
     {}},
    // Bad usage: nothing is called.
    {"NoCommand", L"", "", 2, {}, Starts("kirvo: no command given\r\nusage: kirvo ")},
    {"UnknownCommand", L"frobnicate", "", 2, {}, Starts("kirvo: unknown command frobnicate\r\n")},
    {"StatusWithoutAPath",
     L"status",
     "",
     2,
     {},
     Starts("kirvo: no PATH given\r\nusage: kirvo status PATH\r\n")},
    {"TwoPaths", L"uncover C:\\a C:\\b", "", 2, {}, Starts("kirvo: unexpected argument C:\\b\r\n")},
    {"LibraryWithoutAFile", L"--library", "", 2, {}, Starts("kirvo: --library needs a value\r\n")},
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
