// The text of a volume's state file:
//   torbixd-covers 1
//   cover <key number> <blob in hex, or -> <folder, %XX-escaped>
//   ...
//   end <number of covers> <CRC-32 of every byte before "end", 8 hex digits>
// Every line ends in "\n". Anything else, a cut file included, is damage.
#pragma once

#include "covers.h"

#include <string>
#include <string_view>
#include <variant>

namespace torbixd {

std::string FormatState(const CoverMap& covers);

// The covers, or why the text is not a state file, with its line number.
std::variant<CoverMap, std::string> ParseState(std::string_view svText);

} // namespace torbixd
