// kirvo.exe as a user runs it, its key commands served by torbix.sys.
#include "driver_environment.h"
#include "run_kirvo.h"

#include <gtest/gtest.h>

#include <string>

namespace kirvo::test {
namespace {

// The key never reaches either output.
void ExpectNoKey(const KirvoRun& run, const std::string& key) {
    EXPECT_EQ(run.sOut.find(key), std::string::npos);
    EXPECT_EQ(run.sErr.find(key), std::string::npos);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(DriverTest, KirvoExeAddsDeletesAndClearsKeys) {
    const std::string key = "sekrit-kirvo-key-7f3a";
    const KirvoRun add = RunKirvo(L"add-key", key + "\r\n");
    EXPECT_EQ(add.nExit, 0u) << add.sErr;
    EXPECT_TRUE(EndsWith(add.sOut, "SendKeyCommand: IOCTL returned 1\r\n"
                                   "   - tag = 13:ZYNTag_KeyAdded\r\n"))
        << add.sOut;
    EXPECT_EQ(add.sErr, "kirvo: AddEncryptionKey: 1 (success)\r\n");
    ExpectNoKey(add, key);

    const KirvoRun del = RunKirvo(L"del-key", "");
    EXPECT_EQ(del.nExit, 0u) << del.sErr;
    EXPECT_TRUE(EndsWith(del.sOut, "   - tag = 14:ZYNTag_KeyDeleted\r\n")) << del.sOut;
    EXPECT_EQ(del.sErr, "kirvo: DelKey: 1 (success)\r\n");

    const KirvoRun again = RunKirvo(L"del-key", "");
    EXPECT_EQ(again.nExit, 1u);
    EXPECT_TRUE(EndsWith(again.sOut, "TORBIX call - Function DelKey failed. Error code = 1168\r\n"))
        << again.sOut;
    EXPECT_EQ(again.sErr, "kirvo: DelKey: 0 (failure)\r\n");

    const KirvoRun all = RunKirvo(L"--json delete-all-keys", "");
    EXPECT_EQ(all.nExit, 0u) << all.sErr;
    EXPECT_EQ(all.sOut, "{\"call\":\"DeleteAllKeys\",\"result\":1,\"meaning\":\"success\"}\r\n");
    EXPECT_TRUE(EndsWith(all.sErr, "SendKeyCommand: IOCTL returned 1\r\n")) << all.sErr;
}

// A key kept by one process is there for the next: the driver, not the library, holds it.
TEST_F(DriverTest, KirvoExeSeesKeysOfAnotherProcess) {
    const KirvoRun add = RunKirvo(L"--json add-key", "first key");
    ASSERT_EQ(add.nExit, 0u) << add.sErr;
    const KirvoRun replace = RunKirvo(L"add-key", "second key");
    EXPECT_EQ(replace.nExit, 0u) << replace.sErr;
    EXPECT_TRUE(EndsWith(replace.sOut, "   - tag = 12:ZYNTag_KeyReplaced\r\n")) << replace.sOut;
}

} // namespace
} // namespace kirvo::test
