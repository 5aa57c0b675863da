// The shipped KIRVO.dll and kirvo.exe against torbix.sys through Wine's own device stack:
// no import entry is redirected, so every key command goes CreateFileW, DeviceIoControl,
// the I/O manager and the driver's dispatch routines, and back.
#include "capture.h"
#include "kirvo_exports.h"
#include "driver_environment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kirvo::test {
namespace {

// The trace lines of one key command, as a redirected output receives them.
const char kKeyRequestDump[] =
    "---------------------------------\r\n"
    "---------   10:ZYNTag_KeyHash  = <normal> : \r\n"
    "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000"
    "                                 ....................................\r\n";

std::string Opening(const char* pszCode, int nAttach) {
    return std::string("Start of SendKeyCommand\r\n"
                       "SendKeyCommand: nCommand is ") +
           pszCode + "\r\nSendKeyCommand: nAttachBlob is " + std::to_string(nAttach) + "\r\n";
}

std::string Calling(int nReturned) {
    return "SendKeyCommand: Checking handle status: <handle>\r\n"
           "SendKeyCommand: Calling IOCTL\r\n"
           "SendKeyCommand: IOCTL returned " +
           std::to_string(nReturned) + "\r\n";
}

std::string AddKeyTrace(const char* pszSize, int nReturned, const char* pszLast) {
    return Opening("8300c010", 1) + kKeyRequestDump +
           "---------   11:ZYNTag_KeyData  size = " + pszSize + "\r\n" + Calling(nReturned) +
           pszLast;
}

std::string DelKeyTrace(int nReturned, const char* pszLast) {
    return Opening("8300c014", 1) + kKeyRequestDump +
           "---------   11:ZYNTag_KeyData  size = 0x00\r\n" + Calling(nReturned) + pszLast;
}

const std::string kDeleteAllKeysTrace =
    Opening("8300c01c", 0) + "---------------------------------\r\n" + Calling(1);

enum class Call { AddKey, DelKey, DeleteAllKeys };

struct Step {
    Call call;
    std::string key;
    std::string trace; // with the handle masked
    int nResult;
};

int Run(const Step& step) {
    switch (step.call) {
    case Call::AddKey:
        return Kirvo().AddEncryptionKey(step.key.c_str());
    case Call::DelKey:
        return Kirvo().DelKey();
    case Call::DeleteAllKeys:
        return Kirvo().DeleteAllKeys();
    }
    return -1;
}

void RunSteps(const std::vector<Step>& steps) {
    for (std::size_t n = 0; n < steps.size(); ++n) {
        int nResult = -1;
        const std::string bytes = CaptureStdoutBytes([&] { nResult = Run(steps[n]); });
        EXPECT_EQ(MaskHandles(bytes), steps[n].trace) << "step " << n;
        EXPECT_EQ(nResult, steps[n].nResult) << "step " << n;
    }
}

TEST_F(DriverTest, AddReplaceAndDeleteAKey) {
    RunSteps({
        {Call::AddKey, "Tr0ub4dor&3", AddKeyTrace("0x0B", 1, "   - tag = 13:ZYNTag_KeyAdded\r\n"),
         1},
        {Call::AddKey, "correct horse battery staple",
         AddKeyTrace("0x1C", 1, "   - tag = 12:ZYNTag_KeyReplaced\r\n"), 1},
        {Call::DelKey, "", DelKeyTrace(1, "   - tag = 14:ZYNTag_KeyDeleted\r\n"), 1},
        // STATUS_NOT_FOUND from the driver reaches the library as ERROR_NOT_FOUND.
        {Call::DelKey, "",
         DelKeyTrace(0, "TORBIX call - Function DelKey failed. Error code = 1168\r\n"), 0},
    });
}

TEST_F(DriverTest, DeleteAllKeysAnswersWithNothing) {
    RunSteps({
        {Call::AddKey, "k", AddKeyTrace("0x01", 1, "   - tag = 13:ZYNTag_KeyAdded\r\n"), 1},
        {Call::DeleteAllKeys, "", kDeleteAllKeysTrace, 1},
        {Call::DelKey, "",
         DelKeyTrace(0, "TORBIX call - Function DelKey failed. Error code = 1168\r\n"), 0},
        {Call::DeleteAllKeys, "", kDeleteAllKeysTrace, 1},
    });
}

TEST_F(DriverTest, AnEmptyKeyIsRefused) {
    // STATUS_INVALID_PARAMETER: 87.
    RunSteps({{Call::AddKey, "",
               AddKeyTrace("0x00", 0,
                           "TORBIX call - Function AddEncryptionKey failed. Error code = 87\r\n"),
               0}});
}

TEST_F(DriverTest, TheLargestKeyIsKept) {
    const std::string key(65535, 'K');
    RunSteps({
        {Call::AddKey, key, AddKeyTrace("0xFFFF", 1, "   - tag = 13:ZYNTag_KeyAdded\r\n"), 1},
        {Call::DelKey, "", DelKeyTrace(1, "   - tag = 14:ZYNTag_KeyDeleted\r\n"), 1},
    });
}

// reply_probe.sys in torbix.sys's place answers a key of N bytes with a reply of N bytes:
// the library's whole 200-byte capacity, and one byte more than it offers.
class ReplyLengthTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        Torbix().Stop();
        m_probe.emplace(L"reply_probe");
        m_probe->Start();
    }
    void TearDown() override {
        if (m_probe) {
            m_probe->Stop();
        }
        Torbix().Start();
    }

private:
    std::optional<DriverService> m_probe;
};

TEST_F(ReplyLengthTest, RepliesUpToTheCapacityAndOneOver) {
    RunSteps({
        {Call::AddKey, std::string(200, 'k'),
         AddKeyTrace("0xC8", 1, "   - tag = 13:ZYNTag_KeyAdded\r\n"), 1},
        // STATUS_BUFFER_OVERFLOW: 200 bytes come back with the failure ERROR_MORE_DATA.
        {Call::AddKey, std::string(201, 'k'),
         AddKeyTrace("0xC9", 0,
                     "TORBIX call - Function AddEncryptionKey failed. Error code = 234\r\n"),
         0},
        {Call::AddKey, std::string(3, 'k'),
         AddKeyTrace("0x03", 1, "   - tag = 13:ZYNTag_KeyAdded\r\n"), 1},
        {Call::AddKey, std::string(2, 'k'),
         AddKeyTrace("0x02", 1,
                     "TORBIX call - Function AddEncryptionKey - bad data returned, size = 2\r\n"),
         0},
        {Call::AddKey, "", AddKeyTrace("0x00", 1, "TORBIX call - No data returned\r\n"), 0},
    });
}

TEST_F(DriverTest, TheHandleIsARealOne) {
    const std::string bytes = CaptureStdoutBytes([] { Kirvo().DeleteAllKeys(); });
    const std::string label = "Checking handle status: ";
    const std::size_t nAt = bytes.find(label);
    ASSERT_NE(nAt, std::string::npos);
    const std::string handle = bytes.substr(nAt + label.size(), 16);
    EXPECT_EQ(handle.find_first_not_of("0123456789ABCDEF"), std::string::npos) << handle;
    EXPECT_NE(handle, "0000000000000000");
    // The scripted device's handles begin at 7E570000: this one came from the system.
    EXPECT_NE(handle.substr(0, 12), "000000007E57");
}

} // namespace
} // namespace kirvo::test
