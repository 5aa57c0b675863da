/*
 * Turns a volume's covers into checksummed text and back. FormatState writes the header, one line
 * per cover and an end line with count and CRC. ParseState walks the same lines, decodes each
 * field with the helpers here and stops at the first thing wrong, naming its line. Covers are
 * handed out only after the end line has been checked, so a caller never gets part of a file.
 */
#include "state_format.h"

#include "crc32.h"
#include "request.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace torbixd {
namespace {

constexpr std::string_view kHeader = "torbixd-covers 1";
constexpr char kHex[] = "0123456789abcdef";
// Escapes use upper-case digits, blobs and the checksum lower-case ones, and HexDigit holds the
// reader to the same split.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Blanks, controls, '%' and every byte past ASCII, so a line splits on blanks alone.
std::string Escape(std::string_view svFolder) {
    std::string text;
    for (const char c : svFolder) {
        // char may be signed: without the cast a byte such as 0xC3 would be negative and index
        // outside kUpperHex. "/My 100%" becomes "/My%20100%25".
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || b == '%') {
            text += '%';
            text += kUpperHex[b >> 4];
            text += kUpperHex[b & 0xF];
        } else {
            text += c;
        }
    }
    return text;
}

// Gives 0 to 15, or -1 for anything else, a letter of the other case included: 'b' is 11 when
// bUpper is false and -1 when it is true.
int HexDigit(char c, bool bUpper) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char cFirst = bUpper ? 'A' : 'a';
    return c >= cFirst && c <= cFirst + 5 ? c - cFirst + 10 : -1;
}

std::optional<std::string> Unescape(std::string_view svText) {
    std::string folder;
    for (std::size_t i = 0; i < svText.size(); ++i) {
        if (svText[i] != '%') {
            folder += svText[i];
            continue;
        }
        // Two characters must follow the '%'. In "a%2" the '%' is at 1 and the size is 3, so 1 + 2
        // >= 3 refuses it before anything is read past the end.
        if (i + 2 >= svText.size()) {
            return std::nullopt;
        }
        const int nHigh = HexDigit(svText[i + 1], true);
        const int nLow = HexDigit(svText[i + 2], true);
        if (nHigh < 0 || nLow < 0) {
            return std::nullopt;
        }
        folder += static_cast<char>(nHigh * 16 + nLow);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    return folder;
}

std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view svText) {
    std::vector<std::uint8_t> bytes;
    // An empty blob is written as "-" because an empty field would leave two blanks in a row. A
    // field that really is empty is refused below.
    if (svText == "-") {
        return bytes;
    }
    if (svText.empty() || svText.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < svText.size(); i += 2) {
        const int nHigh = HexDigit(svText[i], false);
        const int nLow = HexDigit(svText[i + 1], false);
        if (nHigh < 0 || nLow < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(nHigh * 16 + nLow));
    }
    return bytes;
}

// Decimal without sign or leading zeros, so each value has one spelling.
template <typename T> std::optional<T> ParseNumber(std::string_view svText, int nBase = 10) {
    T nValue{};
    const char* pEnd = svText.data() + svText.size();
    const auto [pStop, error] = std::from_chars(svText.data(), pEnd, nValue, nBase);
    // from_chars stops at the first character it cannot use, so "12x" shows up as pStop short of
    // pEnd, and a value too large for T comes back as an error. The leading-zero rule is for base
    // 10 only, since the checksum is padded to 8 digits; a lone "0" passes.
    if (svText.empty() || error != std::errc() || pStop != pEnd ||
        (nBase == 10 && svText.size() > 1 && svText.front() == '0') || svText.front() == '-' ||
        svText.front() == '+') {
        return std::nullopt;
    }
    return nValue;
}

// Gives at least one field, even for an empty line, so callers may read fields[0]. Two blanks in a
// row give an empty field between them. The views point into the caller's text.
std::vector<std::string_view> SplitBlanks(std::string_view svLine) {
    std::vector<std::string_view> fields;
    for (std::size_t nStart = 0;;) {
        const std::size_t nBlank = svLine.find(' ', nStart);
        // On the last field nBlank is npos; the count is then larger than what is left and substr
        // cuts it to the end of the line.
        fields.push_back(svLine.substr(nStart, nBlank - nStart));
        if (nBlank == std::string_view::npos) {
            return fields;
        }
        nStart = nBlank + 1;
    }
}

std::string AtLine(std::size_t nLine, const std::string& sWhy) {
    return "line " + std::to_string(nLine) + ": " + sWhy;
}

} // namespace

std::string FormatState(const CoverMap& covers) {
    std::string text(kHeader);
    text += '\n';
    for (const auto& [sFolder, cover] : covers) {
        text += "cover " + std::to_string(cover.nKey) + ' ';
        if (cover.blob.empty()) {
            text += '-';
        }
        for (const std::uint8_t b : cover.blob) {
            text += kHex[b >> 4];
            text += kHex[b & 0xF];
        }
        text += ' ' + Escape(sFolder) + '\n';
    }
    char szCrc[9];
    // Taken before the end line is added, so it covers the header and every cover line with their
    // newlines. 0x1a2b prints as "00001a2b", and the ninth byte of szCrc is for the final zero.
    std::snprintf(szCrc, sizeof szCrc, "%08x", Crc32(text));
    text += "end " + std::to_string(covers.size()) + ' ' + szCrc + '\n';
    return text;
}

std::variant<CoverMap, std::string> ParseState(std::string_view svText) {
    CoverMap covers;
    std::size_t nOffset = 0;
    for (std::size_t nLine = 1;; ++nLine) {
        const std::size_t nNewline = svText.find('\n', nOffset);
        if (nNewline == std::string_view::npos) {
            return AtLine(nLine, nOffset == svText.size() ? "the file ends before its end line"
                                                          : "the file ends inside a line");
        }
        const std::string_view svLine = svText.substr(nOffset, nNewline - nOffset);
        // The checksum stops where the end line starts, so that offset is kept before nOffset
        // moves on.
        const std::size_t nLineStart = nOffset;
        nOffset = nNewline + 1;
        if (nLine == 1) {
            if (svLine != kHeader) {
                return AtLine(nLine, "not a torbixd state file of version 1");
            }
            continue;
        }
        const auto fields = SplitBlanks(svLine);
        if (fields[0] == "end") {
            const auto nCount =
                fields.size() == 3 ? ParseNumber<std::size_t>(fields[1]) : std::nullopt;
            const auto nCrc = fields.size() == 3 && fields[2].size() == 8
                                  ? ParseNumber<std::uint32_t>(fields[2], 16)
                                  : std::nullopt;
            // from_chars takes hex letters of either case, so upper case is refused here.
            // fields[2] is read only when nCrc has a value, which needs three fields.
            if (!nCount || !nCrc || fields[2].find_first_of("ABCDEF") != std::string::npos) {
                return AtLine(nLine, "a damaged end line");
            }
            // Checked before the checksum, so a lost line is reported with both counts.
            if (*nCount != covers.size()) {
                return AtLine(nLine, "the end line counts " + std::to_string(*nCount) +
                                         " covers, the file holds " +
                                         std::to_string(covers.size()));
            }
            if (*nCrc != Crc32(svText.substr(0, nLineStart))) {
                return AtLine(nLine, "the checksum does not match");
            }
            if (nOffset != svText.size()) {
                return AtLine(nLine + 1, "bytes after the end line");
            }
            return covers;
        }
        if (fields.size() != 4 || fields[0] != "cover") {
            return AtLine(nLine, "neither a cover line nor the end line");
        }
        const auto nKey = ParseNumber<std::uint32_t>(fields[1]);
        auto blob = DecodeHex(fields[2]);
        const auto folder = Unescape(fields[3]);
        if (!nKey || !blob || !folder) {
            return AtLine(nLine, "a damaged cover line");
        }
        const auto canonical = CanonicalFolder(*folder);
        // A folder must already be in canonical form. Otherwise two spellings of one folder could
        // stand in the map as two covers.
        if (std::holds_alternative<Refusal>(canonical) ||
            std::get<std::string>(canonical) != *folder) {
            return AtLine(nLine, "a cover of a folder that is not a clean path");
        }
        // emplace leaves the first cover in place and reports false, so a repeated folder is an
        // error rather than a silent overwrite.
        if (!covers.emplace(*folder, Cover{*nKey, std::move(*blob)}).second) {
            return AtLine(nLine, "a second cover of the same folder");
        }
    }
}

} // namespace torbixd
