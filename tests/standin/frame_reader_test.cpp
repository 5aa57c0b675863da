/*
 * Checks ReadFrame, which judges the bytes buffered so far: a whole frame, more needed, or a claim
 * that is too large. A frame is a 12-byte header of three little-endian 32-bit numbers (code,
 * input length, output capacity) followed by the input. The caller moves on by nFrameBytes to
 * reach the next frame.
 */
#include "hex.h"
#include "loop/frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

using namespace torbixd;
using standin_test::Hex;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = FrameRead::Kind;

// An access test with a 4-byte input, capacity 4096, then a delete-all-keys with none,
// capacity 200: two frames as a client sends them on one connection.
const Bytes kAccessTest = Hex("2CC00083 04000000 00100000 03000D41");
const Bytes kDeleteAll = Hex("1CC00083 00000000 C8000000");

Bytes Joined(const Bytes& first, const Bytes& second) {
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

TEST(FrameReaderTest, EveryCutOfTwoFramesWaitsUntilAFrameIsWhole) {
    const Bytes stream = Joined(kAccessTest, kDeleteAll);
    // The frames take 16 and 12 bytes. Cuts 0 to 15 hold no whole frame, 16 to 27 only the first,
    // and 28 both.
    for (std::size_t nCut = 0; nCut <= stream.size(); ++nCut) {
        SCOPED_TRACE(nCut);
        const std::span<const std::uint8_t> buffered(stream.data(), nCut);
        const FrameRead first = ReadFrame(buffered);
        if (nCut < kAccessTest.size()) {
            EXPECT_EQ(first.kind, Kind::NeedMore);
            continue;
        }
        ASSERT_EQ(first.kind, Kind::Whole);
        EXPECT_EQ(first.nFrameBytes, kAccessTest.size());
        EXPECT_EQ(Bytes(first.input.begin(), first.input.end()), Hex("03000D41"));
        const FrameRead second = ReadFrame(buffered.subspan(first.nFrameBytes));
        EXPECT_EQ(second.kind, nCut == stream.size() ? Kind::Whole : Kind::NeedMore);
    }
}

TEST(FrameReaderTest, TwoFramesBackToBackAreReadInOrder) {
    const Bytes stream = Joined(kAccessTest, kDeleteAll);
    const FrameRead first = ReadFrame(stream);
    ASSERT_EQ(first.kind, Kind::Whole);
    EXPECT_EQ(first.header.nCode, 0x8300C02Cu);
    EXPECT_EQ(first.header.nInputBytes, 4u);
    EXPECT_EQ(first.header.nOutputCapacity, 4096u);
    // The input is a view into the caller's buffer right behind the header, not a copy, so the
    // buffer must outlive it.
    EXPECT_EQ(first.input.data(), stream.data() + 12);

    const FrameRead second = ReadFrame(std::span(stream).subspan(first.nFrameBytes));
    ASSERT_EQ(second.kind, Kind::Whole);
    EXPECT_EQ(second.header.nCode, 0x8300C01Cu);
    EXPECT_EQ(second.header.nOutputCapacity, 200u);
    EXPECT_TRUE(second.input.empty());
    EXPECT_EQ(first.nFrameBytes + second.nFrameBytes, stream.size());
}

struct ClaimCase {
    const char* pszName;
    std::string sBuffered;
    Kind kind;
};

// GoogleTest finds this by its name and prints the case's name instead of its raw bytes.
void PrintTo(const ClaimCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class FrameClaimTest : public testing::TestWithParam<ClaimCase> {};

TEST_P(FrameClaimTest, IsJudgedFromTheHeaderAlone) {
    const ClaimCase& c = GetParam();
    // The buffer is a temporary that ends with this statement, so afterwards read.input may be
    // asked for its size but not read.
    const FrameRead read = ReadFrame(Hex(c.sBuffered));
    EXPECT_EQ(read.kind, c.kind);
    if (read.kind == Kind::Oversized) {
        // 1 MiB less the 12 header bytes is 1048564, or 0xFFFF4.
        EXPECT_GT(read.header.nInputBytes, 0xFFFF4u);
        EXPECT_TRUE(read.input.empty());
        // No frame length is given, so there is nothing to skip to.
        EXPECT_EQ(read.nFrameBytes, 0u);
    }
}

// 1 MiB frames: 0xFFFF4 input bytes is the most a request may carry.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameClaimTest,
    testing::Values(
        ClaimCase{"LargestInputWaitsForItsBytes", "10C00083 F4FF0F00 C8000000", Kind::NeedMore},
        ClaimCase{"OneOverIsRefusedAtOnce", "10C00083 F5FF0F00 C8000000", Kind::Oversized},
        ClaimCase{"OverWithSomeInputBuffered", "10C00083 F5FF0F00 C8000000 0102", Kind::Oversized},
        ClaimCase{"LargestCount", "10C00083 FFFFFFFF C8000000", Kind::Oversized},
        ClaimCase{"HeaderOneShort", "10C00083 FFFFFFFF C80000", Kind::NeedMore},
        ClaimCase{"Nothing", "", Kind::NeedMore}),
    [](const auto& test) { return std::string(test.param.pszName); });

TEST(FrameReaderTest, LargestFrameIsWholeOnceAllOfItIsThere) {
    Bytes frame = Hex("10C00083 F4FF0F00 C8000000");
    // The header claims 0xFFFF4 input bytes, and with its own 12 the frame fills 1 MiB exactly.
    frame.resize(std::size_t{1} << 20, 0x5A);
    const FrameRead read = ReadFrame(frame);
    ASSERT_EQ(read.kind, Kind::Whole);
    EXPECT_EQ(read.nFrameBytes, frame.size());
    EXPECT_EQ(read.input.size(), frame.size() - 12);
    // One byte short of the largest frame is still a matter of waiting, not of refusing.
    frame.pop_back();
    EXPECT_EQ(ReadFrame(frame).kind, Kind::NeedMore);
}

} // namespace
