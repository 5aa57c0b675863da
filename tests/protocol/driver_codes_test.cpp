// torbixd names every status it answers with from the protocol's table (its refusals of a
// failed system call go through ErrnoRefusal, tested with torbixd). Its sources are read
// here, so that a code it starts to send without a meaning for kirvo fails at once.
#include "protocol/status_codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kirvo::test {
namespace {

namespace fs = std::filesystem;

std::string Text(const fs::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(DriverCodesTest, EveryCodeTorbixdNamesIsTheDriversInTheTable) {
    const std::regex named(R"(kirvo::status::(ERROR_[A-Z_]+))");
    // A number where a status goes: a refusal or a failed reply built from a literal.
    const std::regex raw(R"((Refusal\s*\{|Fail\()\s*[0-9])");
    std::set<std::string> used;
    for (const auto& entry : fs::recursive_directory_iterator(KIRVO_STANDIN_DIR)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".h") {
            continue;
        }
        const std::string sText = Text(path);
        EXPECT_FALSE(std::regex_search(sText, raw)) << path << " answers with a bare number";
        for (std::sregex_iterator it(sText.begin(), sText.end(), named), end; it != end; ++it) {
            used.insert((*it)[1]);
        }
    }
    EXPECT_TRUE(used.contains("ERROR_NOT_FOUND")) << "the sources were not read";
    for (const std::string& sName : used) {
        if (sName == "ERROR_SUCCESS") {
            continue;
        }
        const status::StatusCode* pRow = nullptr;
        for (const status::StatusCode& row : status::AllStatusCodes()) {
            if (sName == row.pszName) {
                pRow = &row;
            }
        }
        ASSERT_NE(pRow, nullptr) << sName;
        EXPECT_EQ(pRow->source, status::Source::Driver) << sName;
    }
}

} // namespace
} // namespace kirvo::test
