// torbix.sys asked directly, as any user-mode caller may: the requests the library never
// sends, and the output capacities it never offers.
#include "capture.h"
#include "driver_environment.h"
#include "kirvo_exports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>
#include <windows.h>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// In a Windows control code the high word is the device type and the two lowest bits are the
// transfer method, 0 here for buffered. The refused codes in kCases vary these parts one at a
// time: 0x8300C013 changes only the method, 0x0022C010 only the device type.
constexpr DWORD kAddKey = 0x8300C010;
constexpr DWORD kDelKey = 0x8300C014;
constexpr DWORD kDeleteAllKeys = 0x8300C01C;

// ZYNTag_KeyHash with key number 1, kind normal, as the library sends it.
const Bytes kKeyHash = {0x24, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00};

// A message is its elements back to back, with no count or total length: kKeyHash of 39 bytes and
// kKeyData of 6 give 45.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes WithKind(std::uint8_t nKind) {
    Bytes hash = kKeyHash;
    // Skips the 3 header bytes and the 32 bytes that start with the key number, which makes index
    // 35, where kKeyHash holds 0xFE.
    hash[3 + 32] = nKind;
    return hash;
}

// Length 3, low byte first, then tag 0x11 and the three bytes of the key.
const Bytes kKeyData = {0x03, 0x00, 0x11, 'a', 'b', 'c'};

struct Outcome {
    bool bOk;
    DWORD nError; // 0 on success
    Bytes output;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.bOk == b.bOk && a.nError == b.nError && a.output == b.output;
}

// googletest finds this overload by argument-dependent lookup and uses it in failure messages.
void PrintTo(const Outcome& outcome, std::ostream* pOut) {
    *pOut << (outcome.bOk ? "success" : "failure") << ", error " << outcome.nError << ", "
          << outcome.output.size() << " output bytes";
}

// One call on a fresh handle of \\.\TORBIX, opened as the library opens it.
Outcome Call(DWORD nCode, const Bytes& input, DWORD nCapacity) {
    const HANDLE hDevice = ::CreateFileW(L"\\\\.\\TORBIX", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open TORBIX: error " << ::GetLastError();
        // An empty Outcome is a failure with error 0, which matches no expected value in these
        // tests, so the caller's comparison fails too.
        return {};
    }
    // Filled with a byte that no expected answer contains; a zeroed buffer could pass for the two
    // zero length bytes that begin an answer.
    Bytes output(nCapacity, 0xEE);
    // DeviceIoControl takes its input through a non-const pointer, hence the copy.
    Bytes in = input;
    DWORD nReturned = 0;
    const BOOL bOk = ::DeviceIoControl(
        hDevice, nCode, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
        output.empty() ? nullptr : output.data(), nCapacity, &nReturned, nullptr);
    // Read before CloseHandle, which may change the thread's last error.
    const DWORD nError = bOk ? 0 : ::GetLastError();
    ::CloseHandle(hDevice);
    // Cut to the length the driver reported. A failed call keeps no bytes, so it can equal
    // Failed(), whose output is empty.
    output.resize(bOk ? nReturned : 0);
    return {bOk != 0, nError, output};
}

Outcome Failed(DWORD nError) {
    return {false, nError, {}};
}

Outcome Answered(Bytes output) {
    return {true, 0, std::move(output)};
}

struct Case {
    const char* pszName;
    DWORD nCode;
    Bytes input;
    DWORD nCapacity;
    Outcome expected;
};

void PrintTo(const Case& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class DriverRequestTest : public DriverTest, public testing::WithParamInterface<Case> {};

// DriverTest::SetUp runs before each case, so cases do not depend on their order: AddKey is
// answered with tag 0x13 for an added key, and the delete case finds none.
TEST_P(DriverRequestTest, AnswersOrRefuses) {
    const Case& c = GetParam();
    EXPECT_EQ(Call(c.nCode, c.input, c.nCapacity), c.expected);
}

// Must stay below kKeyHash and kKeyData, which are built at run time in the order they are
// written. Broken framing gives 13, while a well-framed message with wrong content gives another
// error: ShortKeyHash announces 35 bytes but carries 4 and fails with 13, KeyHashOf35Bytes carries
// all 35 and fails with 87.
const Case kCases[] = {
    {"AddKey", kAddKey, Join({kKeyHash, kKeyData}), 200, Answered({0x00, 0x00, 0x13})},
    // The answer fills the capacity exactly, and one byte less refuses the call.
    {"AnswerOfExactlyTheCapacity", kAddKey, Join({kKeyHash, kKeyData}), 3,
     Answered({0x00, 0x00, 0x13})},
    {"AnswerOneByteOverTheCapacity", kAddKey, Join({kKeyHash, kKeyData}), 2, Failed(122)},
    {"NoOutputAtAll", kDelKey, kKeyHash, 0, Failed(122)},
    {"DeleteAllKeysNeedsNoOutput", kDeleteAllKeys, {}, 0, Answered({})},
    {"DeleteAllKeysTakesAWellFormedMessage", kDeleteAllKeys, kKeyHash, 200, Answered({})},
    {"DeleteAllKeysRefusesBytesThatAreNoMessage", kDeleteAllKeys, {0x00}, 200, Failed(13)},
    // Every other code: STATUS_INVALID_DEVICE_REQUEST.
    {"FolderCodeOnTheControlDevice", 0x8300C004, Join({kKeyHash, kKeyData}), 200, Failed(1)},
    {"AccessTestCodeOnTheControlDevice", 0x8300C02C, {}, 200, Failed(1)},
    {"UnknownFunction", 0x8300C018, {}, 200, Failed(1)},
    {"NeitherIoOfAKeyFunction", 0x8300C013, Join({kKeyHash, kKeyData}), 200, Failed(1)},
    {"AnotherDeviceType", 0x0022C010, Join({kKeyHash, kKeyData}), 200, Failed(1)},
    // Malformed messages: ERROR_INVALID_DATA.
    {"OneByte", kAddKey, {0x24}, 200, Failed(13)},
    {"TwoBytes", kAddKey, {0x24, 0x00}, 200, Failed(13)},
    {"ElementRunsPastTheEnd", kAddKey, Bytes(kKeyHash.begin(), kKeyHash.end() - 1), 200,
     Failed(13)},
    {"BytesAfterTheLastElement", kDelKey, Join({kKeyHash, {0x00, 0x00}}), 200, Failed(13)},
    {"LengthOfAllOnes", kDelKey, {0xFF, 0xFF, 0x10}, 200, Failed(13)},
    // Well formed but not a key request.
    {"EmptyRequest", kAddKey, {}, 200, Failed(87)},
    {"NoKeyHash", kAddKey, kKeyData, 200, Failed(87)},
    {"ShortKeyHash", kDelKey, {0x23, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00}, 200, Failed(13)},
    {"KeyHashOf35Bytes", kDelKey, Join({{0x23, 0x00, 0x10}, Bytes(35, 0)}), 200, Failed(87)},
    {"KeyHashOf37Bytes", kDelKey, Join({{0x25, 0x00, 0x10}, Bytes(37, 0xFE)}), 200, Failed(87)},
    {"KindOtherThanNormal", kAddKey, Join({WithKind(0xFF), kKeyData}), 200, Failed(50)},
    {"NoKeyData", kAddKey, kKeyHash, 200, Failed(87)},
    {"EmptyKeyData", kAddKey, Join({kKeyHash, {0x00, 0x00, 0x11}}), 200, Failed(87)},
    {"DeletingAKeyThatIsNotLoaded", kDelKey, kKeyHash, 200, Failed(1168)},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverRequestTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                             // The name becomes part of the test's name, so each pszName must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(param.param.pszName);
                         });

TEST_F(DriverTest, ARefusedAddChangesNothing) {
    // The 3-byte answer does not fit into 2 bytes. The delete that follows finds no key, which
    // shows that the refused add stored nothing.
    ASSERT_EQ(Call(kAddKey, Join({kKeyHash, kKeyData}), 2), Failed(122));
    EXPECT_EQ(Call(kDelKey, kKeyHash, 200), Failed(1168));
    ASSERT_EQ(Call(kAddKey, Join({WithKind(0xFD), kKeyData}), 200), Failed(50));
    EXPECT_EQ(Call(kDelKey, kKeyHash, 200), Failed(1168));
}

TEST_F(DriverTest, KeysAreKeptByNumber) {
    Bytes second = kKeyHash;
    // Byte 3, the first after the header, holds the key number.
    second[3] = 0x02;
    ASSERT_EQ(Call(kAddKey, Join({kKeyHash, kKeyData}), 200), Answered({0x00, 0x00, 0x13}));
    ASSERT_EQ(Call(kAddKey, Join({second, kKeyData}), 200), Answered({0x00, 0x00, 0x13}));
    // The same number again is answered with tag 0x12, a replaced key, and not 0x13. One delete
    // then removes key 2 completely, and key 1 is still there for the last line.
    EXPECT_EQ(Call(kAddKey, Join({second, kKeyData}), 200), Answered({0x00, 0x00, 0x12}));
    EXPECT_EQ(Call(kDelKey, second, 200), Answered({0x00, 0x00, 0x14}));
    EXPECT_EQ(Call(kDelKey, second, 200), Failed(1168));
    EXPECT_EQ(Call(kDelKey, kKeyHash, 200), Answered({0x00, 0x00, 0x14}));
}

// The first ZYNTag_KeyHash counts; a later one is not looked at.
TEST_F(DriverTest, OnlyTheFirstKeyHashCounts) {
    Bytes second = kKeyHash;
    second[3] = 0x02;
    // Number 2 comes first, so the key is stored under 2 and deleting number 1 finds nothing.
    ASSERT_EQ(Call(kAddKey, Join({second, kKeyHash, kKeyData}), 200), Answered({0x00, 0x00, 0x13}));
    EXPECT_EQ(Call(kDelKey, kKeyHash, 200), Failed(1168));
    EXPECT_EQ(Call(kDelKey, second, 200), Answered({0x00, 0x00, 0x14}));
}

// With the driver stopped, \\.\TORBIX does not open: each key command returns 0 and
// writes nothing, as with no driver at all.
TEST_F(DriverTest, DriverNotStarted) {
    // A key is loaded before the stop, so that the last check can tell a forgotten key from one
    // that never existed.
    ASSERT_EQ(Call(kAddKey, Join({kKeyHash, kKeyData}), 200), Answered({0x00, 0x00, 0x13}));
    Torbix().Stop();
    // Starting from -1 shows that each 0 below was returned by its call.
    int nAdd = -1;
    int nDel = -1;
    int nAll = -1;
    // EXPECT and not ASSERT until the driver runs again: an early return here would leave it
    // stopped for the tests that follow.
    EXPECT_EQ(CaptureStdoutBytes([&] { nAdd = Kirvo().AddEncryptionKey("k"); }), "");
    EXPECT_EQ(CaptureStdoutBytes([&] { nDel = Kirvo().DelKey(); }), "");
    EXPECT_EQ(CaptureStdoutBytes([&] { nAll = Kirvo().DeleteAllKeys(); }), "");
    Torbix().Start();
    EXPECT_EQ(nAdd, 0);
    EXPECT_EQ(nDel, 0);
    EXPECT_EQ(nAll, 0);
    // Started again, it holds no key from before: the unload forgot them.
    EXPECT_EQ(Call(kDelKey, kKeyHash, 200), Failed(1168));
}

} // namespace
} // namespace kirvo::test
