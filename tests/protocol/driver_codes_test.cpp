// torbixd names every status it answers with from the protocol's table (its refusals of a
// failed system call go through ErrnoRefusal, tested with torbixd). Its sources are read
// here, so that a code it starts to send without a meaning for kirvo fails at once.
#include "protocol/status_codes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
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

// The names written after kirvo::status:: in the text.
std::set<std::string> NamedCodes(const std::string& sText) {
    const std::string sPrefix = "kirvo::status::";
    std::set<std::string> names;
    for (std::size_t nAt = sText.find(sPrefix); nAt != std::string::npos;
         nAt = sText.find(sPrefix, nAt + 1)) {
        std::size_t nEnd = nAt + sPrefix.size();
        while (nEnd < sText.size() &&
               (std::isupper(static_cast<unsigned char>(sText[nEnd])) || sText[nEnd] == '_')) {
            ++nEnd;
        }
        const std::string sName = sText.substr(nAt + sPrefix.size(), nEnd - nAt - sPrefix.size());
        if (sName.starts_with("ERROR_")) {
            names.insert(sName);
        }
    }
    return names;
}

// A number where a status goes: a refusal or a failed reply built from a literal.
bool AnswersWithABareNumber(const std::string& sText) {
    for (const std::string sOpening : {"Refusal{", "Refusal {", "Fail("}) {
        for (std::size_t nAt = sText.find(sOpening); nAt != std::string::npos;
             nAt = sText.find(sOpening, nAt + 1)) {
            std::size_t nNext = nAt + sOpening.size();
            while (nNext < sText.size() && std::isspace(static_cast<unsigned char>(sText[nNext]))) {
                ++nNext;
            }
            if (nNext < sText.size() && std::isdigit(static_cast<unsigned char>(sText[nNext]))) {
                return true;
            }
        }
    }
    return false;
}

TEST(DriverCodesTest, EveryCodeTorbixdNamesIsTheDriversInTheTable) {
    std::set<std::string> used;
    for (const auto& entry : fs::recursive_directory_iterator(KIRVO_STANDIN_DIR)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".cpp" && path.extension() != ".h") {
            continue;
        }
        const std::string sText = Text(path);
        EXPECT_FALSE(AnswersWithABareNumber(sText)) << path << " answers with a bare number";
        used.merge(NamedCodes(sText));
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
