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

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(DriverTest, KirvoExeAddsDeletesAndClearsKeys) {
    const std::string key = "sekrit-kirvo-key-7f3a";
    const KirvoRun add = RunKirvo(L"--trace add-key", key + "\r\n");
    EXPECT_EQ(add.nExit, 0u) << add.sErr;
    EXPECT_EQ(add.sOut, "key added\r\n");
    EXPECT_TRUE(Holds(add.sErr, "SendKeyCommand: IOCTL returned 1")) << add.sErr;
    EXPECT_TRUE(Holds(add.sErr, "   - tag = 13:ZYNTag_KeyAdded")) << add.sErr;
    ExpectNoKey(add, key);

    const KirvoRun del = RunKirvo(L"del-key", "");
    EXPECT_EQ(del.nExit, 0u) << del.sErr;
    EXPECT_EQ(del.sOut, "key deleted\r\n");
    EXPECT_EQ(del.sErr, "");

    // The driver's ERROR_NOT_FOUND, which kirvo reads from the trace itself: no key was
    // loaded, and none is, which succeeds as delete-all-keys with none does.
    const KirvoRun again = RunKirvo(L"--json del-key", "");
    EXPECT_EQ(again.nExit, 0u) << again.sErr;
    EXPECT_EQ(again.sOut, "{\"command\":\"del-key\",\"call\":\"DelKey\",\"result\":0,"
                          "\"answer\":\"no key was loaded\",\"exit\":0}\r\n");
    EXPECT_EQ(again.sErr, "");

    const KirvoRun all = RunKirvo(L"--json delete-all-keys", "");
    EXPECT_EQ(all.nExit, 0u) << all.sErr;
    EXPECT_EQ(all.sOut, "{\"command\":\"delete-all-keys\",\"call\":\"DeleteAllKeys\",\"result\":1,"
                        "\"answer\":\"all keys deleted\",\"exit\":0}\r\n");
    EXPECT_EQ(all.sErr, "");
}

// A key kept by one process is there for the next: the driver, not the library, holds it.
TEST_F(DriverTest, KirvoExeSeesKeysOfAnotherProcess) {
    const KirvoRun add = RunKirvo(L"--json add-key", "first key");
    ASSERT_EQ(add.nExit, 0u) << add.sErr;
    const KirvoRun replace = RunKirvo(L"add-key", "second key");
    EXPECT_EQ(replace.nExit, 0u) << replace.sErr;
    EXPECT_EQ(replace.sOut, "key replaced\r\n");
}

} // namespace
} // namespace kirvo::test
