// The Windows system error codes that kirvo explains, by number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kirvo_cli {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorWriteFault = 29;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorBrokenPipe = 109;
constexpr std::uint32_t kErrorModNotFound = 126;
constexpr std::uint32_t kErrorProcNotFound = 127;
constexpr std::uint32_t kErrorDirectory = 267;
constexpr std::uint32_t kErrorNotFound = 1168;

// "ERROR_NOT_FOUND" for 1168; none for a code kirvo does not know.
std::optional<std::string> ErrorName(std::uint32_t nCode);

// What the code means, in a few words, as torbixd and the stand-in use it.
std::string ErrorMeaning(std::uint32_t nCode);

} // namespace kirvo_cli
