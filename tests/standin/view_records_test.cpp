#include "state/view_records.h"

#include <gtest/gtest.h>

using namespace torbixd;

namespace {

const std::string kCipher = "0123456789abcdef0123456789abcdef";
const std::string kValid = "torbixd views 1\n"
                           "boot 5c9f0e7a-2b1d-4c55-9e4a-6f1b2d3c4e5f\n"
                           "placeholder 2147483712 2097153 " +
                           kCipher +
                           " /a%20b\n"
                           "view 2147483650 54 " +
                           kCipher + " /c\n";

TEST(ViewRecordsFormat, ReadsAndWritesTheSameBytes) {
    const auto parsed = ParseViewRecords(kValid);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->sBoot, "5c9f0e7a-2b1d-4c55-9e4a-6f1b2d3c4e5f");
    ASSERT_EQ(parsed->records.size(), 2u);
    const ViewRecord& placeholder = parsed->records.at("/a b");
    EXPECT_EQ(placeholder.kind, MountKind::Placeholder);
    EXPECT_EQ(placeholder.mount, (MountIdentity{2147483712, 2097153}));
    EXPECT_EQ(parsed->records.at("/c").kind, MountKind::View);
    EXPECT_EQ(FormatViewRecords(*parsed), kValid);
}

TEST(ViewRecordsFormat, RefusesDamage) {
    const std::string sHead = "torbixd views 1\nboot b\n";
    for (const std::string& sText : {
             std::string("torbixd views 2\nboot b\n"), std::string("torbixd views 1\n"),
             sHead + "mount 1 2 " + kCipher + " /c\n",     // an unknown kind
             sHead + "view 1 2 " + kCipher + "\n",         // no folder
             sHead + "view 1 2 " + kCipher + " /c more\n", // a field too many
             sHead + "view -1 2 " + kCipher + " /c\n",     // no mount id
             sHead + "view 1 2 0123 /c\n",                 // not a cipher folder's name
             sHead + "view 1 2 " + kCipher + " c\n",       // not below the root
             sHead + "view 1 2 " + kCipher + " /a%2\n",    // a cut escape
             sHead + "view 1 2 " + kCipher + " /c\nhidden 3 4 " + kCipher + " /c\n", // twice
         }) {
        EXPECT_FALSE(ParseViewRecords(sText)) << sText;
    }
}

} // namespace
