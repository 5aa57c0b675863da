#include "protocol/status_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kirvo::test {
namespace {

using kirvo::status::AllStatusCodes;

// kirvo explains every failure from this table: a row without a name or a meaning, or a
// code or name given twice, would explain some code wrongly or not at all.
TEST(StatusCodesTest, EveryCodeHasOneNameAndAMeaning) {
    std::set<std::uint32_t> codes;
    std::set<std::string> names;
    for (const auto& status : AllStatusCodes()) {
        SCOPED_TRACE(status.nCode);
        EXPECT_TRUE(std::string(status.pszName).starts_with("ERROR_"));
        EXPECT_NE(std::string(status.pszMeaning), "");
        EXPECT_TRUE(codes.insert(status.nCode).second) << "code given twice";
        EXPECT_TRUE(names.insert(status.pszName).second) << "name given twice";
    }
}

TEST(StatusCodesTest, LooksUpByCode) {
    EXPECT_EQ(status::StatusName(1168), "ERROR_NOT_FOUND");
    EXPECT_EQ(status::StatusName(299), "ERROR_PARTIAL_COPY");
    EXPECT_EQ(status::StatusName(7), std::nullopt);
    EXPECT_EQ(status::StatusMeaning(170),
              "the driver is busy adding a key or converting the folder; try again");
    EXPECT_EQ(status::StatusMeaning(7), "a system error kirvo does not know");
}

// Whether kirvo says "refused by the driver" or "failed": the driver's codes, not those
// that only the system, the stand-in or the loader give.
TEST(StatusCodesTest, TellsTheDriversCodesFromTheSystems) {
    for (const std::uint32_t nCode :
         {1u, 4u, 17u, 32u, 112u, 145u, 183u, 995u, 1117u, 1142u, 1168u, 1920u, 1921u}) {
        EXPECT_TRUE(status::FromDriver(nCode)) << nCode;
    }
    for (const std::uint32_t nCode : {0u, 6u, 109u, 121u, 126u, 127u, 299u, 4390u, 7u}) {
        EXPECT_FALSE(status::FromDriver(nCode)) << nCode;
    }
}

} // namespace
} // namespace kirvo::test
