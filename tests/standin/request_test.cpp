/*
 * Feeds hand-written request bytes to the two request decoders, one named test for each table row.
 * Hex turns a row's text into bytes, and the decoder must then either refuse with the row's code
 * or give the row's fields. An element is a two-byte length, low byte first, then a type byte and
 * the data: "03 00 11 616263" is type 11 with three bytes.
 */
#include "driver/requests.h"
#include "hex.h"

#include <gtest/gtest.h>

using namespace torbixd;
using namespace kirvo::status;
using standin_test::Hex;
using standin_test::kKeyHash1;
using standin_test::kZeros28;

namespace {

// The input is hex text but sKey is the plain key. Number and key are not looked at when nError is
// set.
struct KeyCase {
    const char* pszName;
    std::string sInput;
    // Decides whether an empty or absent key is refused: kKeyHash1 alone decodes with false and
    // gives 87 with true.
    bool bNeedKey;
    std::uint32_t nError; // 0: decoded
    std::uint32_t nNumber;
    std::string sKey;
};

// googletest finds this by argument-dependent lookup, so it has to stay in KeyCase's namespace.
// Without it a failure would dump the struct's bytes.
void PrintTo(const KeyCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class KeyRequestTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyRequestTest, DecodesOrRefuses) {
    const KeyCase& c = GetParam();
    const auto input = Hex(c.sInput);
    const auto decoded = DecodeKeyRequest(input, c.bNeedKey);
    // A refused row stops here, as there is no request to read.
    if (c.nError != 0) {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().nError, c.nError);
        return;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().sWhy;
    const KeyRequest& request = *decoded;
    EXPECT_EQ(request.nNumber, c.nNumber);
    EXPECT_EQ(std::string(request.key.begin(), request.key.end()), c.sKey);
}

// Code 13 marks bytes that do not split into whole elements: a length of 05 with two bytes behind
// it, or two spare bytes where a head takes three. ShortKeyHash does split, but its record has
// 0x23 = 35 bytes instead of 4 + 28 + 4 = 36, hence 87. Of two key hashes the first counts, so
// number 2 is expected and not 3. The lambda's names become test names: letters and digits only,
// each unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyRequestTest,
    testing::Values(
        KeyCase{"AddAsTheLibrarySendsIt", kKeyHash1 + "03 00 11 616263", true, 0, 1, "abc"},
        KeyCase{"DelKeyWithEmptyKeyData", kKeyHash1 + "00 00 11", false, 0, 1, ""},
        KeyCase{"DelKeyWithoutKeyData", kKeyHash1, false, 0, 1, ""},
        KeyCase{"OtherNumber", "24 00 10 07000000" + kZeros28 + "FE000000 01 00 11 78", true, 0, 7,
                "x"},
        KeyCase{"FirstKeyHashCounts",
                "24 00 10 02000000" + kZeros28 + "FE000000 24 00 10 03000000" + kZeros28 +
                    "FE000000 01 00 11 78",
                true, 0, 2, "x"},
        KeyCase{"ElementRunsPastTheEnd", kKeyHash1 + "05 00 11 6162", true, 13, 0, ""},
        KeyCase{"TwoBytesLeftOver", kKeyHash1 + "00 00 11 00 00", true, 13, 0, ""},
        KeyCase{"NoKeyHash", "03 00 11 616263", true, 87, 0, ""},
        KeyCase{"ShortKeyHash", "23 00 10 01000000" + kZeros28 + "FE0000 01 00 11 78", true, 87, 0,
                ""},
        KeyCase{"KeyOfKindNone", "24 00 10 01000000" + kZeros28 + "FF000000 01 00 11 78", true, 50,
                0, ""},
        KeyCase{"AddWithEmptyKey", kKeyHash1 + "00 00 11", true, 87, 0, ""},
        KeyCase{"AddWithoutKeyData", kKeyHash1, true, 87, 0, ""},
        KeyCase{"EmptyRequest", "", false, 87, 0, ""}),
    [](const auto& test) { return std::string(test.param.pszName); });

// The three records of an uncover or access test request: number 0, kind none.
const std::string kNoKeys = "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17 00000000" +
                            kZeros28 + "FF000000 24 00 18 00000000" + kZeros28 + "FF000000";
// A cover request's records: the normal hash names key 1.
const std::string kCoverKeys = "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17 01000000" +
                               kZeros28 + "FE000000 24 00 18 00000000" + kZeros28 + "FF000000";

// The folder is expected in UTF-8 while the input spells it in UTF-16, low byte first. Folder and
// blob are ignored when nError is set.
struct FolderCase {
    const char* pszName;
    std::string sInput;
    bool bCover;
    std::uint32_t nError; // 0: decoded
    std::string sFolder;
    std::string sBlob;
};

void PrintTo(const FolderCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class FolderRequestTest : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderRequestTest, DecodesOrRefuses) {
    const FolderCase& c = GetParam();
    const auto input = Hex(c.sInput);
    // A cover needs a normal hash that names a key: without the record the code is 87, with kind
    // none 50. Other requests decode with kind none.
    const auto decoded = DecodeFolderRequest(input, c.bCover);
    if (c.nError != 0) {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().nError, c.nError);
        return;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().sWhy;
    const FolderRequest& request = *decoded;
    EXPECT_EQ(request.sFolder, c.sFolder);
    EXPECT_EQ(std::string(request.blob.begin(), request.blob.end()), c.sBlob);
    // The expected key is not part of the case: rows that cover use kCoverKeys, which names key 1.
    // A row with another key would need a field of its own.
    EXPECT_EQ(request.nKey, c.bCover ? 1u : 0u);
}

// An empty name means the root "/", but a missing name element gives 87, as does an odd byte
// count. Code 161 is for text that converts but is no acceptable path; a lone surrogate fails
// earlier, in conversion, with 1113. One trailing separator is dropped, so "/a/" gives "/a", while
// "/a//" has an empty component and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderRequestTest,
    testing::Values(
        // "/Data"
        FolderCase{"Folder", kNoKeys + "00 00 19 0A 00 15 2F00 4400 6100 7400 6100", false, 0,
                   "/Data", ""},
        FolderCase{"MountPointItself", kNoKeys + "00 00 19 00 00 15", false, 0, "/", ""},
        FolderCase{"VolumeRoot", kNoKeys + "00 00 19 02 00 15 2F00", false, 0, "/", ""},
        // "/a/" keeps no trailing separator; "/é" is UTF-16 00E9
        FolderCase{"TrailingSeparator", kNoKeys + "06 00 15 2F00 6100 2F00", false, 0, "/a", ""},
        FolderCase{"NonAscii", kNoKeys + "04 00 15 2F00 E900", false, 0, "/\xC3\xA9", ""},
        FolderCase{"CoverWithBlob", kCoverKeys + "02 00 19 7879 04 00 15 2F00 6100", true, 0, "/a",
                   "xy"},
        FolderCase{"CoverWithoutBlob", kCoverKeys + "04 00 15 2F00 6100", true, 0, "/a", ""},
        FolderCase{"NoFolderName", kNoKeys + "00 00 19", false, 87, "", ""},
        FolderCase{"OddFolderName", kNoKeys + "03 00 15 2F0061", false, 87, "", ""},
        FolderCase{"LoneSurrogate", kNoKeys + "04 00 15 2F00 00D8", false, 1113, "", ""},
        FolderCase{"RelativeName", kNoKeys + "02 00 15 6100", false, 161, "", ""},
        FolderCase{"EmptyComponent", kNoKeys + "08 00 15 2F00 6100 2F00 2F00", false, 161, "", ""},
        FolderCase{"DotDot", kNoKeys + "06 00 15 2F00 2E00 2E00", false, 161, "", ""},
        FolderCase{"Nul", kNoKeys + "04 00 15 2F00 0000", false, 161, "", ""},
        FolderCase{"CoverWithoutNormalHash", "04 00 15 2F00 6100", true, 87, "", ""},
        FolderCase{"CoverWithKindNone", kNoKeys + "04 00 15 2F00 6100", true, 50, "", ""},
        FolderCase{"NotWellFormed", kNoKeys + "09 00 15 2F00", false, 13, "", ""}),
    [](const auto& test) { return std::string(test.param.pszName); });

} // namespace
