// torbixd's devices spoken to frame by frame, as no library would.
#include "hex.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>
#include <memory>

using standin_test::Hex;
using standin_test::kKeyHash1;
using standin_test::kRecords;
using standin_test::kZeros28;
using standin_test::RawClient;
using standin_test::StandinFixture;

namespace {

// Request frames: code, input length, output capacity, input (all little-endian).
const std::string kAddKey = "10C00083 2D000000 C8000000 " + kKeyHash1 + "03 00 11 616263";
const std::string kKeyAdded = "00000000 03000000 000013";

// The records of an access test or uncover request, without the folder name.
const std::string kNoKeys = "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17 00000000" +
                            kZeros28 + "FF000000 24 00 18 00000000" + kZeros28 + "FF000000" +
                            "00 00 19";

class DeviceFrames : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(standin.Start(kRecords), ""); }
    std::string Control() const { return standin.Devices() + "/TORBIX"; }
    std::string Volume() const { return standin.Devices() + "/" + standin.VolumeDevice(); }
    StandinFixture standin;
};

struct Exchange {
    const char* pszName;
    bool bVolume;
    std::string sRequest;
    std::string sReply;
};

void PrintTo(const Exchange& exchange, std::ostream* pOut) {
    *pOut << exchange.pszName;
}

class DeviceAnswers : public DeviceFrames, public testing::WithParamInterface<Exchange> {};

TEST_P(DeviceAnswers, AnswerEachFrame) {
    const Exchange& exchange = GetParam();
    RawClient client(exchange.bVolume ? Volume() : Control());
    ASSERT_TRUE(client.Connected());
    client.Send(Hex(exchange.sRequest));
    EXPECT_EQ(client.Receive(Hex(exchange.sReply).size()), Hex(exchange.sReply));
    // The connection stays good for the next call.
    if (exchange.bVolume) {
        client.Send(Hex("2CC00083 7D000000 00100000 " + kNoKeys + "02 00 15 2F00"));
        EXPECT_EQ(client.Receive(12), Hex("00000000 04000000 01002602"));
    } else {
        client.Send(Hex("1CC00083 00000000 C8000000"));
        EXPECT_EQ(client.Receive(8), Hex("00000000 00000000"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceAnswers,
    testing::Values(
        Exchange{"AddKey", false, kAddKey, kKeyAdded},
        Exchange{"DeleteAllKeysIsAnEmptyReply", false, "1CC00083 00000000 C8000000",
                 "00000000 00000000"},
        Exchange{"AccessTestOfAnUncoveredFolder", true,
                 "2CC00083 7D000000 00100000 " + kNoKeys + "02 00 15 2F00",
                 "00000000 04000000 01002602"},
        // A key code on a volume and a folder code on the control device: 1, wrong function.
        Exchange{"KeyCodeOnAVolume", true, kAddKey, "01000000 00000000"},
        Exchange{"FolderCodeOnTheControlDevice", false,
                 "2CC00083 7D000000 00100000 " + kNoKeys + "02 00 15 2F00", "01000000 00000000"},
        Exchange{"UnknownCode", false, "00C00083 00000000 C8000000", "01000000 00000000"},
        // The message inside the frame is not well formed: 13, invalid data.
        Exchange{"MalformedMessage", false, "10C00083 04000000 C8000000 05001001",
                 "0D000000 00000000"},
        Exchange{"NoKeyHash", false, "10C00083 06000000 C8000000 03 00 11 616263",
                 "57000000 00000000"},
        // Room for 2 output bytes where the answer takes 3: 122, insufficient buffer.
        Exchange{"TooLittleRoom", false,
                 "10C00083 2D000000 02000000 " + kKeyHash1 + "03 00 11 616263",
                 "7A000000 00000000"},
        Exchange{"UncoverOfNoCover", true,
                 "08C00083 7D000000 00100000 " + kNoKeys + "02 00 15 2F00", "90040000 00000000"}),
    [](const auto& test) { return std::string(test.param.pszName); });

TEST_F(DeviceFrames, ATruncatedFrameIsDroppedAndStallsNobody) {
    RawClient half(Control());
    ASSERT_TRUE(half.Connected());
    const auto frame = Hex(kAddKey);
    half.Send({frame.begin(), frame.begin() + 20});

    // Half a frame on one connection holds up no other.
    RawClient other(Control());
    other.Send(frame);
    EXPECT_EQ(other.Receive(11), Hex(kKeyAdded));

    half.EndSending();
    EXPECT_TRUE(half.Receive(8).empty()); // hung up, no answer
    EXPECT_NE(standin.Log().find("TORBIX: the peer left in the middle of a frame (20 bytes)"),
              std::string::npos)
        << standin.Log();
}

TEST_F(DeviceFrames, AnOversizedFrameIsAnsweredThenCut) {
    RawClient client(Control());
    client.Send(Hex("10C00083 F5FF0F00 C8000000")); // 1 MiB - 11 input bytes: one too many
    EXPECT_EQ(client.Receive(9), Hex("57000000 00000000"));
}

// Every client sends half its frame before any sends the rest, so all 64 are in flight
// at once; each must get the answer to its own request.
TEST_F(DeviceFrames, SixtyFourClientsAtOnce) {
    {
        RawClient setup(Control());
        setup.Send(Hex(kAddKey));
        ASSERT_EQ(setup.Receive(11), Hex(kKeyAdded));
    }
    // Cover /f00, /f02, ... /f62 with key 1: "/fNN" is 8 bytes of UTF-16.
    auto Name = [](int n) {
        char szName[64];
        std::snprintf(szName, sizeof szName, "08 00 15 2F00 6600 %02X00 %02X00", '0' + n / 10,
                      '0' + n % 10);
        return std::string(szName);
    };
    const std::string kCoverKeys = "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17 01000000" +
                                   kZeros28 + "FE000000 24 00 18 00000000" + kZeros28 +
                                   "FF000000 00 00 19";
    for (int n = 0; n < 64; n += 2) {
        RawClient cover(Volume());
        cover.Send(Hex("04C00083 83000000 00100000 " + kCoverKeys + Name(n)));
        ASSERT_EQ(cover.Receive(11), Hex("00000000 03000000 00001C"));
    }

    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int n = 0; n < 64; ++n) {
        clients.push_back(std::make_unique<RawClient>(Volume()));
        ASSERT_TRUE(clients.back()->Connected());
        frames.push_back(Hex("2CC00083 83000000 00100000 " + kNoKeys + Name(n)));
        clients.back()->Send({frames.back().begin(), frames.back().begin() + 70});
    }
    for (int n = 63; n >= 0; --n) {
        clients[n]->Send({frames[n].begin() + 70, frames[n].end()});
    }
    for (int n = 0; n < 64; ++n) {
        EXPECT_EQ(clients[n]->Receive(12),
                  Hex(n % 2 == 0 ? "00000000 04000000 01002600" : "00000000 04000000 01002602"))
            << "client " << n;
    }
}

} // namespace
