#include "state/state_format.h"

#include "base/crc32.h"
#include "base/name_escape.h"
#include "driver/requests.h"
#include "unicode.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace torbixd {
namespace {

constexpr std::string_view kHeader = "torbixd-covers 1";
constexpr char kHex[] = "0123456789abcdef";

int LowerHexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The folder that the text spells, when the text is the one spelling the writer gives it:
// each byte escaped exactly when it must be, and the name valid UTF-8.
std::optional<std::string> CanonicalUnescape(std::string_view svText) {
    auto folder = UnescapeName(svText);
    if (!folder || EscapeName(*folder) != svText || !kirvo::text::Utf8ToUtf16(*folder)) {
        return std::nullopt;
    }
    return folder;
}

std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view svText) {
    std::vector<std::uint8_t> bytes;
    if (svText == "-") {
        return bytes;
    }
    if (svText.empty() || svText.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < svText.size(); i += 2) {
        const int nHigh = LowerHexDigit(svText[i]);
        const int nLow = LowerHexDigit(svText[i + 1]);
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
    if (svText.empty() || error != std::errc() || pStop != pEnd ||
        (nBase == 10 && svText.size() > 1 && svText.front() == '0') || svText.front() == '-' ||
        svText.front() == '+') {
        return std::nullopt;
    }
    return nValue;
}

std::vector<std::string_view> SplitBlanks(std::string_view svLine) {
    std::vector<std::string_view> fields;
    for (std::size_t nStart = 0;;) {
        const std::size_t nBlank = svLine.find(' ', nStart);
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

void AppendCoverFields(std::string& text, const std::string& sFolder, const Cover& cover) {
    text += "cover " + std::to_string(cover.nKey) + ' ';
    if (cover.blob.empty()) {
        text += '-';
    }
    for (const std::uint8_t b : cover.blob) {
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    text += ' ' + EscapeName(sFolder);
}

std::string CrcText(std::string_view svBytes) {
    char szCrc[9];
    std::snprintf(szCrc, sizeof szCrc, "%08x", Crc32(svBytes));
    return szCrc;
}

std::optional<std::uint32_t> ParseCrc(std::string_view svText) {
    if (svText.size() != 8 || svText.find_first_of("ABCDEF") != std::string_view::npos) {
        return std::nullopt;
    }
    return ParseNumber<std::uint32_t>(svText, 16);
}

// A folder of a cover line or record: a clean path, spelt as the writer spells it.
std::optional<std::string> ParseFolder(std::string_view svText) {
    auto folder = CanonicalUnescape(svText);
    if (!folder) {
        return std::nullopt;
    }
    const auto canonical = CanonicalFolder(*folder);
    if (!canonical || *canonical != *folder) {
        return std::nullopt;
    }
    return folder;
}

} // namespace

std::string FormatState(const CoverMap& covers) {
    std::string text(kHeader);
    text += '\n';
    for (const auto& [sFolder, cover] : covers) {
        AppendCoverFields(text, sFolder, cover);
        text += '\n';
    }
    text += "end " + std::to_string(covers.size()) + ' ' + CrcText(text) + '\n';
    return text;
}

std::string FormatRecord(const CoverChange& change) {
    std::string text;
    if (change.cover) {
        AppendCoverFields(text, change.sFolder, *change.cover);
    } else {
        text = "uncover " + EscapeName(change.sFolder);
    }
    text += ' ' + CrcText(text) + '\n';
    return text;
}

MessageResult<ChangeLogRead> ReplayChangeLog(std::string_view svText, CoverMap& covers) {
    ChangeLogRead read;
    std::size_t nOffset = 0;
    for (std::size_t nLine = 1; nOffset < svText.size(); ++nLine) {
        const std::size_t nNewline = svText.find('\n', nOffset);
        if (nNewline == std::string_view::npos) {
            return read; // an append cut short, never acknowledged
        }
        const std::string_view svLine = svText.substr(nOffset, nNewline - nOffset);
        nOffset = nNewline + 1;
        if (nLine == 1) {
            if (svLine != kChangeLogStart.substr(0, kChangeLogStart.size() - 1)) {
                return Unexpected(AtLine(nLine, "not a torbixd journal of version 1"));
            }
            read.nWholeBytes = nOffset;
            continue;
        }
        const std::size_t nLastBlank = svLine.rfind(' ');
        const auto nCrc = nLastBlank == std::string_view::npos
                              ? std::nullopt
                              : ParseCrc(svLine.substr(nLastBlank + 1));
        if (!nCrc || *nCrc != Crc32(svLine.substr(0, nLastBlank))) {
            return Unexpected(AtLine(nLine, "a record whose checksum does not match"));
        }
        const auto fields = SplitBlanks(svLine.substr(0, nLastBlank));
        CoverChange change;
        if (fields.size() == 4 && fields[0] == "cover") {
            const auto nKey = ParseNumber<std::uint32_t>(fields[1]);
            auto blob = DecodeHex(fields[2]);
            auto folder = ParseFolder(fields[3]);
            if (!nKey || !blob || !folder) {
                return Unexpected(AtLine(nLine, "a damaged cover record"));
            }
            change = {std::move(*folder), Cover{*nKey, std::move(*blob)}};
        } else if (fields.size() == 2 && fields[0] == "uncover") {
            auto folder = ParseFolder(fields[1]);
            if (!folder) {
                return Unexpected(AtLine(nLine, "a damaged uncover record"));
            }
            change = {std::move(*folder), std::nullopt};
        } else {
            return Unexpected(AtLine(nLine, "neither a cover nor an uncover record"));
        }
        Apply(covers, std::move(change));
        read.nWholeBytes = nOffset;
        ++read.nRecords;
    }
    return read;
}

MessageResult<CoverMap> ParseState(std::string_view svText) {
    CoverMap covers;
    std::size_t nOffset = 0;
    for (std::size_t nLine = 1;; ++nLine) {
        const std::size_t nNewline = svText.find('\n', nOffset);
        if (nNewline == std::string_view::npos) {
            return Unexpected(AtLine(nLine, nOffset == svText.size()
                                                ? "the file ends before its end line"
                                                : "the file ends inside a line"));
        }
        const std::string_view svLine = svText.substr(nOffset, nNewline - nOffset);
        const std::size_t nLineStart = nOffset;
        nOffset = nNewline + 1;
        if (nLine == 1) {
            if (svLine != kHeader) {
                return Unexpected(AtLine(nLine, "not a torbixd state file of version 1"));
            }
            continue;
        }
        const auto fields = SplitBlanks(svLine);
        if (fields[0] == "end") {
            const auto nCount =
                fields.size() == 3 ? ParseNumber<std::size_t>(fields[1]) : std::nullopt;
            const auto nCrc = fields.size() == 3 ? ParseCrc(fields[2]) : std::nullopt;
            if (!nCount || !nCrc) {
                return Unexpected(AtLine(nLine, "a damaged end line"));
            }
            if (*nCount != covers.size()) {
                return Unexpected(AtLine(nLine, "the end line counts " + std::to_string(*nCount) +
                                                    " covers, the file holds " +
                                                    std::to_string(covers.size())));
            }
            if (*nCrc != Crc32(svText.substr(0, nLineStart))) {
                return Unexpected(AtLine(nLine, "the checksum does not match"));
            }
            if (nOffset != svText.size()) {
                return Unexpected(AtLine(nLine + 1, "bytes after the end line"));
            }
            return covers;
        }
        if (fields.size() != 4 || fields[0] != "cover") {
            return Unexpected(AtLine(nLine, "neither a cover line nor the end line"));
        }
        const auto nKey = ParseNumber<std::uint32_t>(fields[1]);
        auto blob = DecodeHex(fields[2]);
        const auto folder = ParseFolder(fields[3]);
        if (!nKey || !blob || !folder) {
            return Unexpected(AtLine(nLine, "a damaged cover line"));
        }
        if (!covers.empty() && covers.rbegin()->first >= *folder) {
            return Unexpected(AtLine(nLine, covers.rbegin()->first == *folder
                                                ? "a second cover of the same folder"
                                                : "a cover out of order"));
        }
        covers.emplace_hint(covers.end(), *folder, Cover{*nKey, std::move(*blob)});
    }
}

} // namespace torbixd
