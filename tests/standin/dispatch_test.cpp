// Each code refused on the device that does not serve it and with less output room than
// its answers take, by the driver's model alone; what the refused peer is told after, by
// IOCTL_EXPLAIN, is the sentence the log says.
#include "driver/dispatch.h"
#include "driver/refusing_backend.h"
#include "protocol/explanation.h"
#include "protocol/wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace torbixd;
using namespace kirvo::status;

struct CodeCase {
    const char* pszName;
    std::uint32_t nCode;
    bool bControl;           // served on the control device, else on a volume's
    std::string sElsewhere;  // the sentence where it is not served
    std::uint32_t nRoom;     // the output room its answers take
    std::uint32_t nWithRoom; // the status with that room and no input
};

void PrintTo(const CodeCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class Requests : public testing::Test {
protected:
    Requests() : m_driver(Volumes()) {}

    static std::vector<Volume> Volumes() {
        std::vector<Volume> volumes;
        volumes.push_back({"Volume{00000000-0000-0000-0000-00000000000e}", "/",
                           std::make_unique<RefusingBackend>("for a test")});
        return volumes;
    }

    Reply Ask(bool bControl, std::uint32_t nCode, std::uint32_t nRoom) {
        return m_driver.Handle(bControl ? kControlDevice : 0, nCode, {}, nRoom, m_peer);
    }

    // Why the peer's last refused request was refused.
    std::string LastWhy() {
        const Reply reply = Ask(true, kirvo::IOCTL_EXPLAIN, 4096);
        const auto explanation = kirvo::DecodeExplanation(reply.output);
        return explanation ? explanation->sLastWhy : "no explanation";
    }

    Driver m_driver;
    Peer m_peer{1000, 4242};
};

class EachCode : public Requests, public testing::WithParamInterface<CodeCase> {};

TEST_P(EachCode, RefusedWhereNotServed) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(Ask(!c.bControl, c.nCode, 4096).nStatus, ERROR_INVALID_FUNCTION);
    EXPECT_EQ(LastWhy(), c.sElsewhere);
}

TEST_P(EachCode, RefusedUpFrontWithLessRoomThanItsAnswersTake) {
    const CodeCase& c = GetParam();
    if (c.nRoom > 0) {
        EXPECT_EQ(Ask(c.bControl, c.nCode, c.nRoom - 1).nStatus, ERROR_INSUFFICIENT_BUFFER);
        char szCode[11];
        std::snprintf(szCode, sizeof szCode, "0x%08X", c.nCode);
        EXPECT_EQ(LastWhy(), std::string("code ") + szCode + " offers " +
                                 std::to_string(c.nRoom - 1) +
                                 " output bytes, too few for the answer");
    }
    // With the room, the request itself is looked at.
    EXPECT_EQ(Ask(c.bControl, c.nCode, c.nRoom).nStatus, c.nWithRoom);
    EXPECT_EQ(LastWhy().find("too few"), std::string::npos);
}

// torbixd's own codes take what room their answers happen to need, and are refused once
// the answer is made, with no sentence; a volume's device knows nothing of them.
INSTANTIATE_TEST_SUITE_P(
    Codes, EachCode,
    testing::Values(
        CodeCase{"AddKey", kirvo::IOCTL_ADD_KEY, true,
                 "code 0x8300C010 belongs to the control device, refused", 3,
                 ERROR_INVALID_PARAMETER},
        CodeCase{"DelKey", kirvo::IOCTL_DEL_KEY, true,
                 "code 0x8300C014 belongs to the control device, refused", 3,
                 ERROR_INVALID_PARAMETER},
        CodeCase{"DeleteAllKeys", kirvo::IOCTL_DELETE_ALL_KEYS, true,
                 "code 0x8300C01C belongs to the control device, refused", 0, ERROR_SUCCESS},
        CodeCase{"CoverFolder", kirvo::IOCTL_COVER_FOLDER, false,
                 "code 0x8300C004 belongs to a volume device, refused", 3, ERROR_INVALID_PARAMETER},
        CodeCase{"DelFilter", kirvo::IOCTL_DEL_FILTER, false,
                 "code 0x8300C008 belongs to a volume device, refused", 3, ERROR_INVALID_PARAMETER},
        CodeCase{"AccessTest", kirvo::IOCTL_ACCESS_TEST, false,
                 "code 0x8300C02C belongs to a volume device, refused", 4, ERROR_INVALID_PARAMETER},
        CodeCase{"ConversionProgress", kirvo::IOCTL_CONVERSION_PROGRESS, true,
                 "unknown code 0x8300C080 refused", 0, ERROR_INSUFFICIENT_BUFFER},
        CodeCase{"Explain", kirvo::IOCTL_EXPLAIN, true, "unknown code 0x8300C084 refused", 0,
                 ERROR_INSUFFICIENT_BUFFER},
        // Its answer has one length: the room is checked up front, then the key request.
        CodeCase{"KeyCheck", kirvo::IOCTL_KEY_CHECK, true, "unknown code 0x8300C088 refused", 10,
                 ERROR_INVALID_PARAMETER}),
    [](const auto& test) { return std::string(test.param.pszName); });

TEST_F(Requests, AnUnknownCodeIsRefusedOnEveryDevice) {
    for (const bool bControl : {true, false}) {
        EXPECT_EQ(Ask(bControl, 0x8300C000u, 4096).nStatus, ERROR_INVALID_FUNCTION);
        EXPECT_EQ(LastWhy(), "unknown code 0x8300C000 refused");
    }
}

} // namespace
