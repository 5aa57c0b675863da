// torbixd's --backend option.
#include "options.h"

#include <gtest/gtest.h>

namespace {

using torbixd::BackendChoice;

std::variant<torbixd::Options, torbixd::ShowHelp, std::string>
Parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "torbixd");
    return torbixd::ParseOptions(static_cast<int>(arguments.size()), arguments.data(), "/dev");
}

TEST(Options, BackendChoices) {
    const struct {
        std::vector<const char*> arguments;
        BackendChoice expected;
    } cases[] = {
        {{}, BackendChoice::Auto},
        {{"--backend", "auto"}, BackendChoice::Auto},
        {{"--backend", "fscrypt"}, BackendChoice::Fscrypt},
        {{"--backend", "records"}, BackendChoice::Records},
        {{"--backend", "fscrypt", "--backend", "records"}, BackendChoice::Records},
    };
    for (const auto& c : cases) {
        const auto parsed = Parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<torbixd::Options>(parsed))
            << testing::PrintToString(c.arguments);
        EXPECT_EQ(std::get<torbixd::Options>(parsed).backend, c.expected)
            << testing::PrintToString(c.arguments);
    }
}

TEST(Options, ABackendOfNoKnownKindIsBadUsage) {
    EXPECT_EQ(std::get<std::string>(Parse({"--backend", "ext4"})),
              "--backend takes auto, fscrypt or records, not ext4");
    EXPECT_EQ(std::get<std::string>(Parse({"--backend"})), "--backend needs a value");
}

} // namespace
