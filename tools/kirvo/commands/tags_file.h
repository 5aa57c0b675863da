// The bytes of a --tags-file: a regular file, a pipe, or standard input ("-").
#pragma once

#include "kirvo.h"
#include "diagnosis/failure.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kirvo_cli {

constexpr std::size_t kMaxTagBytes = KIRVO_MAX_VALUE_BYTES;

// The bytes, or why not. Reads at most one byte more than the limit, so that an endless
// source (a pipe from /dev/zero) is refused as too long rather than read without end.
std::variant<std::vector<std::uint8_t>, Failure> ReadTagsFile(const std::string& sFile);

} // namespace kirvo_cli
