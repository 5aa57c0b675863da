// The device half of the Linux stand-in: opening by name, and one frame each way per
// control call, with every way a device can misbehave.
#include "device_directory_linux.h"
#include "scripted_device.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <ostream>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the handle unchecked, so a refused name gives INVALID_HANDLE_VALUE and the test can read
// GetLastError straight after the call.
HANDLE Open(const char16_t* pszName) {
    return CreateFileW(pszName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

TEST(DeviceOpenTest, NamesAndTheirErrors) {
    TestDeviceDirectory();
    struct Case {
        const char16_t* pszName;
        DWORD nError;
    };
    const Case cases[] = {
        {u"\\\\.\\NOBODY", ERROR_FILE_NOT_FOUND}, {u"\\\\.\\", ERROR_PATH_NOT_FOUND},
        {u"\\\\.\\..", ERROR_PATH_NOT_FOUND},     {u"\\\\.\\a/b", ERROR_PATH_NOT_FOUND},
        {u"C:\\TORBIX", ERROR_PATH_NOT_FOUND},    {u"\\\\.\\\xD800", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Five cases in a row expect the same code, so without this reset an error left by one
        // case could pass for the next one's.
        SetLastError(0);
        EXPECT_EQ(Open(c.pszName), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.nError);
    }
}

TEST(DeviceOpenTest, SocketNobodyListensOnIsNotFound) {
    ScriptedDevice* pGone = new ScriptedDevice("GONE");
    const std::string path = TestDeviceDirectory() + "/GONE";
    // The device has to be gone before the mknod below, which fails with EEXIST if anything still
    // has that path.
    delete pGone;
    // Leave a stale socket file behind, as a crashed driver would.
    ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0);
    EXPECT_EQ(Open(u"\\\\.\\GONE"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ::unlink(path.c_str());
}

TEST(DeviceOpenTest, HandlesAreNeitherNullNorInvalidAndCloseOnce) {
    ScriptedDevice device("DEV");
    const HANDLE hDevice = Open(u"\\\\.\\DEV");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    ASSERT_NE(hDevice, nullptr);
    EXPECT_TRUE(CloseHandle(hDevice));
    EXPECT_FALSE(CloseHandle(hDevice));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Starts non-zero so that the check for 0 below proves the call writes the count even when it
    // refuses the handle.
    DWORD nReturned = 7;
    EXPECT_FALSE(DeviceIoControl(hDevice, 1, nullptr, 0, nullptr, 0, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(nReturned, 0u);
}

// One scripted answer and what the caller must see of it. The device sends the answer, and the two
// sides are compared in OneFrameEachWay.
struct CallCase {
    const char* pszName;
    DeviceAnswer answer;
    bool bOk;
    DWORD nError; // when the call fails
    Bytes output; // what the caller receives when it succeeds
};

// Test names show the case's name, not its bytes.
void PrintTo(const CallCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class DeviceCallTest : public testing::TestWithParam<CallCase> {};

TEST_P(DeviceCallTest, OneFrameEachWay) {
    const CallCase& c = GetParam();
    ScriptedDevice device("DEV");
    device.Answer(c.answer);
    const HANDLE hDevice = Open(u"\\\\.\\DEV");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);

    std::uint8_t input[] = {0x01, 0x00, 0x13, 0x00};
    // The filler 0xEE appears in no expected output, so a byte counted as returned but never
    // written shows up as a mismatch.
    Bytes output(8, 0xEE);
    // Neither 0 nor a count that fits the 8-byte buffer, so a call that leaves it alone fails the
    // checks below.
    DWORD nReturned = 99;
    SetLastError(0);
    const BOOL bOk = DeviceIoControl(hDevice, 0x8300C010, input, sizeof input, output.data(),
                                     static_cast<DWORD>(output.size()), &nReturned, nullptr);
    // BOOL is an integer in which any non-zero value means success, so it is reduced to a bool
    // before the comparison.
    EXPECT_EQ(bOk != FALSE, c.bOk);
    if (c.bOk) {
        // Only the first nReturned bytes count: for Reply that is 2 of the 8, and the filler after
        // them is ignored.
        EXPECT_EQ(Bytes(output.begin(), output.begin() + nReturned), c.output);
    } else {
        EXPECT_EQ(GetLastError(), c.nError);
        EXPECT_EQ(nReturned, 0u) << "a failed call reports no bytes, whatever arrived";
    }
    // Checked for failing cases too: each failure here comes from the answer, so the request must
    // still have arrived once and whole.
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nCode, 0x8300C010u);
    EXPECT_EQ(requests[0].input, (Bytes{0x01, 0x00, 0x13, 0x00}));
    // The device is told how much output the caller can take, here the 8 bytes of the output
    // vector.
    EXPECT_EQ(requests[0].nCapacity, 8u);
    CloseHandle(hDevice);
}

// Where the third member of the answer is true, the bytes spell out the whole stream, header
// included: four bytes of status, then four of length, low byte first. ShortOutput thus claims 4
// bytes but carries 2, and BytesPastTheFrame claims 1 but carries 2. A status of FF FF FF FF with
// length 0 is a keep-alive. A stream that ends between frames gives ERROR_BROKEN_PIPE, one that
// ends inside a frame ERROR_INVALID_DATA.
INSTANTIATE_TEST_SUITE_P(
    Frames, DeviceCallTest,
    testing::Values(
        CallCase{"Reply", {0, {0xAA, 0xBB}}, true, 0, {0xAA, 0xBB}},
        CallCase{"EmptyReply", {0, {}}, true, 0, {}},
        CallCase{"FullCapacity", {0, Bytes(8, 0x11)}, true, 0, Bytes(8, 0x11)},
        CallCase{"FailureStatus", {31, {}}, false, 31, {}},
        CallCase{"FailureStatusWithBytesDropped", {1117, {1, 2, 3}}, false, 1117, {}},
        CallCase{"ClaimsMoreThanCapacity", {0, Bytes(9, 0x11)}, false, ERROR_INVALID_DATA, {}},
        CallCase{"HangsUpBeforeReplying", {0, {}, true}, false, ERROR_BROKEN_PIPE, {}},
        CallCase{"ShortHeader", {0, {0x00, 0x00, 0x00}, true}, false, ERROR_INVALID_DATA, {}},
        CallCase{"ShortOutput",
                 {0, {0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xAA, 0xBB}, true},
                 false,
                 ERROR_INVALID_DATA,
                 {}},
        CallCase{"HeaderOnlyThenGone",
                 {0, {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, true},
                 false,
                 ERROR_INVALID_DATA,
                 {}},
        // A device that sends past its own frame is out of step with its client.
        CallCase{"BytesPastTheFrame",
                 {0, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB}, true},
                 false,
                 ERROR_INVALID_DATA,
                 {}},
        // Keep-alives before the reply are signs of life and nothing more.
        CallCase{"KeepAlivesThenReply",
                 {0,
                  {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA},
                  true},
                 true,
                 0,
                 {0xAA}},
        CallCase{"KeepAliveWithBytes",
                 {0, {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0xAA}, true},
                 false,
                 ERROR_INVALID_DATA,
                 {}},
        CallCase{"KeepAliveThenGone",
                 {0, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, true},
                 false,
                 ERROR_BROKEN_PIPE,
                 {}},
        CallCase{"HugeClaim",
                 {0, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, true},
                 false,
                 ERROR_INVALID_DATA,
                 {}}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

TEST(DeviceCallTest, BrokenConnectionStaysBroken) {
    ScriptedDevice device("DEV");
    // 300 bytes against a capacity of 200, so the first call fails with the frame's bytes not
    // taken by the caller.
    device.Answer({0, Bytes(300, 0x11)});
    // These 3 bytes would fit, so if the connection were still in use the second call would
    // succeed instead of failing.
    device.Answer({0, {0x00, 0x00, 0x13}});
    const HANDLE hDevice = Open(u"\\\\.\\DEV");
    std::uint8_t output[200];
    DWORD nReturned = 0;
    EXPECT_FALSE(
        DeviceIoControl(hDevice, 1, nullptr, 0, output, sizeof output, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // After a malformed frame the client can't tell where the next one starts, so later calls on
    // the handle must fail rather than take leftover bytes for a reply.
    EXPECT_FALSE(
        DeviceIoControl(hDevice, 1, nullptr, 0, output, sizeof output, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(hDevice);
}

TEST(DeviceCallTest, OneConnectionCarriesManyCalls) {
    ScriptedDevice device("DEV");
    device.Answer({0, {0x01}});
    // Status 5 is ERROR_ACCESS_DENIED. A failure status is still a complete frame, so unlike a
    // malformed one it leaves the connection usable for the third call.
    device.Answer({5, {}});
    device.Answer({0, {0x02, 0x03}});
    const HANDLE hDevice = Open(u"\\\\.\\DEV");
    std::uint8_t output[4];
    DWORD nReturned = 0;
    EXPECT_TRUE(DeviceIoControl(hDevice, 1, nullptr, 0, output, 4, &nReturned, nullptr));
    EXPECT_EQ(nReturned, 1u);
    EXPECT_FALSE(DeviceIoControl(hDevice, 2, nullptr, 0, output, 4, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeviceIoControl(hDevice, 3, nullptr, 0, output, 4, &nReturned, nullptr));
    EXPECT_EQ(nReturned, 2u);
    // One connection for three calls shows that the failed call did not cause a silent reopening.
    EXPECT_EQ(device.Opened(), 1);
    CloseHandle(hDevice);
}

TEST(DeviceCallTest, BadArgumentsAndOversizedInputAreRefusedUnsent) {
    ScriptedDevice device("DEV");
    const HANDLE hDevice = Open(u"\\\\.\\DEV");
    std::uint8_t output[4];
    DWORD nReturned = 0;
    // A null pointer is refused only together with a non-zero size: here the input claims 4 bytes,
    // and the next call does the same with the output.
    EXPECT_FALSE(DeviceIoControl(hDevice, 1, nullptr, 4, output, 4, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeviceIoControl(hDevice, 1, nullptr, 0, nullptr, 4, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The count pointer is required because no OVERLAPPED is passed.
    EXPECT_FALSE(DeviceIoControl(hDevice, 1, nullptr, 0, output, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // 1,048,576 - 11 = 1,048,565 bytes: the input alone is still under 1 MiB and must already be
    // refused.
    const Bytes big((1u << 20) - 11, 0x00);
    EXPECT_FALSE(DeviceIoControl(hDevice, 1, const_cast<std::uint8_t*>(big.data()),
                                 static_cast<DWORD>(big.size()), output, 4, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // An empty list proves that all four calls were turned down before anything reached the
    // device.
    EXPECT_TRUE(device.Requests().empty());
    CloseHandle(hDevice);
}

TEST(DeviceCallTest, PeerThatGoesAwayDoesNotKillTheCaller) {
    auto* pDevice = new ScriptedDevice("DEV");
    const HANDLE hDevice = Open(u"\\\\.\\DEV");
    // Deleted after the open, so the handle is valid and the failure has to come from the
    // connection itself.
    delete pDevice; // the server closes every connection
    // 262,144 bytes is well below the size refused as an argument in the test above, so the call
    // gets as far as using the connection.
    const Bytes input(256 * 1024, 0x00);
    std::uint8_t output[4];
    DWORD nReturned = 0;
    // Writing to a closed socket would raise SIGPIPE; the call must fail instead.
    EXPECT_FALSE(DeviceIoControl(hDevice, 1, const_cast<std::uint8_t*>(input.data()),
                                 static_cast<DWORD>(input.size()), output, 4, &nReturned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(hDevice);
}

TEST(LastErrorTest, IsPerThread) {
    SetLastError(42);
    std::thread other([] {
        // A new thread starts at 0 and does not inherit the 42 set by the thread that created it.
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(7);
    });
    // Joining first makes sure that the other thread has stored its 7 before this thread's value
    // is checked.
    other.join();
    EXPECT_EQ(GetLastError(), 42u);
}

TEST(SystemTimeTest, IsUtcWithMilliseconds) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // tm_year counts from 1900, while wYear holds the full year.
    EXPECT_EQ(now.wYear, utc.tm_year + 1900);
    EXPECT_LT(now.wMilliseconds, 1000);
    // wMonth runs from 1 to 12, unlike tm_mon, which starts at 0; a month copied over unshifted
    // would be 0 in January.
    EXPECT_GE(now.wMonth, 1);
    EXPECT_LE(now.wMonth, 12);
}

} // namespace
} // namespace kirvo::test
