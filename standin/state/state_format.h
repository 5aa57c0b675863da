// The text of a volume's state file:
//   torbixd-covers 1
//   cover <key number> <blob in hex, or -> <folder, %XX-escaped>
//   ...
//   end <number of covers> <CRC-32 of every byte before "end", 8 hex digits>
// Every line ends in "\n". Anything else, a cut file included, is damage: lines out of
// folder order, a byte escaped that needs none (or the reverse), a name not UTF-8.
//
// The change log of what changed since, appended one record at a time:
//   torbixd-journal 1
//   cover <key number> <blob> <folder> <CRC-32 of the record before its last blank>
//   uncover <folder> <CRC-32>
#pragma once

#include "base/result.h"
#include "state/covers.h"

#include <string>
#include <string_view>
#include <variant>

namespace torbixd {

std::string FormatState(const CoverMap& covers);

// The covers, or why the text is not a state file, with its line number.
MessageResult<CoverMap> ParseState(std::string_view svText);

inline constexpr std::string_view kChangeLogStart = "torbixd-journal 1\n";

std::string FormatRecord(const CoverChange& change);

struct ChangeLogRead {
    std::size_t nWholeBytes = 0; // up to the end of the last whole record (or the header)
    std::size_t nRecords = 0;
};
// Applies the change log's records to the covers. Only a last line without its line feed
// (an append cut short, never acknowledged) is left out; any other fault is damage.
MessageResult<ChangeLogRead> ReplayChangeLog(std::string_view svText, CoverMap& covers);

} // namespace torbixd
