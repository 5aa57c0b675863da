// The three key exports of the shipped library against a scripted control device: request
// bytes, trace lines and results. The device and the loading are the platform's part.
#include "capture.h"
#include "kirvo_exports.h"
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The 39-byte ZYNTag_KeyHash element of every key request, then the key data header.
const Bytes kDelKeyRequest = {0x24, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};

// The last two literals have no comma between them and form one string, so the list holds three
// lines, not four. That line shows the 36 value bytes as nine groups of four, then one dot for
// each byte.
const Lines kKeyRequestDump = {
    "---------------------------------",
    "---------   10:ZYNTag_KeyHash  = <normal> : ",
    "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000"
    "                                 ....................................",
};

enum class Call { AddKey, DelKey, DeleteAllKeys };

struct KeyCase {
    const char* pszName;
    Call call;
    std::string key;
    // The first number is the error the device call fails with, 0 for success; the bytes after it
    // are the reply. With 31 the trace says "IOCTL returned 0" and gives error code 31.
    DeviceAnswer answer;
    Bytes expectedInput;
    std::uint32_t nExpectedCode;
    Lines expectedTrace;
    int nExpectedResult;
};

// Test names show the case's name, not its bytes.
void PrintTo(const KeyCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// pszCode is the command code in lower-case hex without 0x and must agree with the row's
// nExpectedCode. nAttach is 1 for rows whose request carries bytes and 0 for DeleteAllKeys.
Lines Opening(const char* pszCode, int nAttach) {
    return {"Start of SendKeyCommand", std::string("SendKeyCommand: nCommand is ") + pszCode,
            "SendKeyCommand: nAttachBlob is " + std::to_string(nAttach)};
}

// nReturned is 1 when the device call itself succeeds, even if its reply is then refused, and 0
// when it fails. The handle text matches only a trace that went through MaskHandles.
Lines Calling(int nReturned) {
    return {"SendKeyCommand: Checking handle status: <handle>", "SendKeyCommand: Calling IOCTL",
            "SendKeyCommand: IOCTL returned " + std::to_string(nReturned)};
}

// Swaps the three-byte header of the empty key for one with this key's length, low byte first, and
// appends the key. "Tr0ub4dor&3" has 11 bytes, so the header is 0B 00 11 and the request 39 + 3 +
// 11 = 53 bytes. The key must not exceed 65535 bytes, the most that two length bytes hold.
Bytes WithKey(const std::string& key) {
    Bytes request(kDelKeyRequest.begin(), kDelKeyRequest.end() - 3);
    const Bytes header = {static_cast<std::uint8_t>(key.size() & 0xFF),
                          static_cast<std::uint8_t>(key.size() >> 8), 0x11};
    request.insert(request.end(), header.begin(), header.end());
    request.insert(request.end(), key.begin(), key.end());
    return request;
}

// Replies have the layout of the requests: two length bytes, low first, a tag, then the value. 03
// 00 13 AA BB promises three value bytes but brings two, so the call gives 0. The element with tag
// 28 is accepted without a trace line. An empty reply fails a request that carries bytes, but is
// fine for DeleteAllKeys.
const KeyCase kKeyCases[] = {
    {"DelKeyListsTheReply",
     Call::DelKey,
     "",
     {0, {0x01, 0x00, 0x14, 0x00}},
     kDelKeyRequest,
     0x8300C014,
     Concat({Opening("8300c014", 1),
             kKeyRequestDump,
             {"---------   11:ZYNTag_KeyData  size = 0x00"},
             Calling(1),
             {"   - tag = 14:ZYNTag_KeyDeleted"}}),
     1},
    {"AddEmptyKeySendsTheDelKeyBytes",
     Call::AddKey,
     "",
     {0, {0x01, 0x00, 0x13, 0x00}},
     kDelKeyRequest,
     0x8300C010,
     Concat({Opening("8300c010", 1),
             kKeyRequestDump,
             {"---------   11:ZYNTag_KeyData  size = 0x00"},
             Calling(1),
             {"   - tag = 13:ZYNTag_KeyAdded"}}),
     1},
    {"AddKeySendsItsBytes",
     Call::AddKey,
     "Tr0ub4dor&3",
     {0, {0x00, 0x00, 0x12, 0x00, 0x00, 0x28}},
     WithKey("Tr0ub4dor&3"),
     0x8300C010,
     Concat({Opening("8300c010", 1),
             kKeyRequestDump,
             {"---------   11:ZYNTag_KeyData  size = 0x0B"},
             Calling(1),
             {"   - tag = 12:ZYNTag_KeyReplaced"}}),
     1},
    {"BadReplyIsRefused",
     Call::AddKey,
     "k",
     {0, {0x03, 0x00, 0x13, 0xAA, 0xBB}},
     WithKey("k"),
     0x8300C010,
     Concat({Opening("8300c010", 1),
             kKeyRequestDump,
             {"---------   11:ZYNTag_KeyData  size = 0x01"},
             Calling(1),
             {"TORBIX call - Function AddEncryptionKey - bad data returned, size = 5"}}),
     0},
    {"FailedCallReportsItsError",
     Call::AddKey,
     "k",
     {31, {}},
     WithKey("k"),
     0x8300C010,
     Concat({Opening("8300c010", 1),
             kKeyRequestDump,
             {"---------   11:ZYNTag_KeyData  size = 0x01"},
             Calling(0),
             {"TORBIX call - Function AddEncryptionKey failed. Error code = 31"}}),
     0},
    {"EmptyReplyToAnAttachedRequestFails",
     Call::DelKey,
     "",
     {0, {}},
     kDelKeyRequest,
     0x8300C014,
     Concat({Opening("8300c014", 1),
             kKeyRequestDump,
             {"---------   11:ZYNTag_KeyData  size = 0x00"},
             Calling(1),
             {"TORBIX call - No data returned"}}),
     0},
    {"DeleteAllKeysAcceptsAnEmptyReply",
     Call::DeleteAllKeys,
     "",
     {0, {}},
     {},
     0x8300C01C,
     Concat({Opening("8300c01c", 0), {"---------------------------------"}, Calling(1)}),
     1},
    {"DeleteAllKeysChecksANonEmptyReply",
     Call::DeleteAllKeys,
     "",
     {0, {0x00}},
     {},
     0x8300C01C,
     Concat({Opening("8300c01c", 0),
             {"---------------------------------"},
             Calling(1),
             {"TORBIX call - Function DeleteAllKeys - bad data returned, size = 1"}}),
     0},
};

// Only AddKey uses the key. An empty key still passes a valid pointer to an empty string; the null
// pointer is a separate case, tested by a direct call.
int RunCall(Call call, const std::string& key) {
    switch (call) {
    case Call::AddKey:
        return Kirvo().AddEncryptionKey(key.c_str());
    case Call::DelKey:
        return Kirvo().DelKey();
    case Call::DeleteAllKeys:
        return Kirvo().DeleteAllKeys();
    }
    // Reached only for a value outside the enum; no row expects -1.
    return -1;
}

// The plain tests below share this name but not this fixture, as TEST derives from testing::Test.
// They run as KeyCommandTest and the rows as Table/KeyCommandTest, which matters for a test
// filter.
class KeyCommandTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyCommandTest, BytesTraceAndResult) {
    const KeyCase& c = GetParam();
    ScriptedDevice device("TORBIX");
    // The answer must be in place before the export runs, since request and reply both happen
    // inside RunCall.
    device.Answer(c.answer);
    int nResult = -1;
    const std::string trace = CaptureStdout([&] { nResult = RunCall(c.call, c.key); });

    EXPECT_EQ(SplitLines(MaskHandles(trace)), c.expectedTrace);
    EXPECT_EQ(nResult, c.nExpectedResult);
    const auto requests = device.Requests();
    // Ends the test on a wrong count, because the checks below read requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nCode, c.nExpectedCode);
    EXPECT_EQ(requests[0].input, c.expectedInput);
    EXPECT_EQ(requests[0].nCapacity, 200u);
    EXPECT_EQ(device.OpenNow(), 0) << "the control device is closed before the call returns";
}

INSTANTIATE_TEST_SUITE_P(Table, KeyCommandTest, testing::ValuesIn(kKeyCases),
                         [](const auto& paramInfo) {
                             return std::string(paramInfo.param.pszName);
                         });

// No ScriptedDevice exists here, so the exports find no control device. nResult starts at -1, so
// the expected 0 can only come from the call.
TEST(KeyCommandTest, MissingControlDeviceGivesZeroAndNoTrace) {
    for (const Call call : {Call::AddKey, Call::DelKey, Call::DeleteAllKeys}) {
        int nResult = -1;
        EXPECT_EQ(CaptureStdout([&] { nResult = RunCall(call, "key"); }), "");
        EXPECT_EQ(nResult, 0);
    }
}

TEST(KeyCommandTest, KeyOfMaximumLengthIsSent) {
    ScriptedDevice device("TORBIX");
    device.Answer({0, {0x00, 0x00, 0x13}});
    const std::string key(65535, 'k');
    int nResult = -1;
    CaptureStdout([&] { nResult = Kirvo().AddEncryptionKey(key.c_str()); });
    EXPECT_EQ(nResult, 1);
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // 39 bytes of key hash and a 3-byte header come before the key. 65535 is the largest two-byte
    // length and shows as FF FF at offsets 39 and 40.
    ASSERT_EQ(requests[0].input.size(), 42u + 65535u);
    EXPECT_EQ(requests[0].input[39], 0xFF);
    EXPECT_EQ(requests[0].input[40], 0xFF);
    EXPECT_EQ(requests[0].input[41], 0x11);
}

TEST(KeyCommandTest, RefusedKeysSendNothingAndSayWhy) {
    ScriptedDevice device("TORBIX");
    // Cut to two length bytes, 70000 would read as 4464, so such a key has to be refused and not
    // shortened.
    const std::string tooLong(70000, 'k');
    int nResult = -1;
    std::string trace = CaptureStdout([&] { nResult = Kirvo().AddEncryptionKey(tooLong.c_str()); });
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(trace, "AddEncryptionKey: a key of 70000 bytes does not fit a tag value of at most "
                     "65535 bytes, nothing sent\n");

    trace = CaptureStdout([&] { nResult = Kirvo().AddEncryptionKey(nullptr); });
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(trace, "AddEncryptionKey: no key given (null pointer), nothing sent\n");
    // The device is present, so zero opens shows that both keys were refused before it was
    // touched.
    EXPECT_EQ(device.Opened(), 0);
}

TEST(KeyCommandTest, KeyNeverReachesTheTrace) {
    ScriptedDevice device("TORBIX");
    device.Answer({0, {0x01, 0x00, 0x13, 0x00}});
    const std::string key = "Corr3ct-H0rse";
    const std::string trace =
        CaptureStdout([&] { EXPECT_EQ(Kirvo().AddEncryptionKey(key.c_str()), 1); });
    EXPECT_EQ(trace.find(key), std::string::npos);
    EXPECT_EQ(trace.find("436F727233"), std::string::npos) << "key bytes as hex";
    // The key's length may be traced: 13 bytes, 0x0D. Finding it also shows that the searches
    // above ran on a real trace.
    EXPECT_NE(trace.find("size = 0x0D"), std::string::npos);
}

} // namespace
} // namespace kirvo::test
