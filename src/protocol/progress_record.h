// The answer to IOCTL_CONVERSION_PROGRESS, little-endian: a u32 count, then per running
// conversion a record of kProgressRecordBytes followed by its folder's absolute path in
// UTF-8: u8 operation (1 cover, 2 uncover), u8 phase (ConversionPhase), u16 path bytes,
// u64 entries done, u64 entries in all, u64 bytes done, u64 bytes in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kirvo {

constexpr std::size_t kProgressRecordBytes = 36;

enum class ConversionOperation : std::uint8_t { Cover = 1, Uncover = 2 };

// In the order they come. Cancelled: the client hung up before the swap, and the
// conversion is undone.
enum class ConversionPhase : std::uint8_t {
    Measuring = 0,
    Copying = 1,
    Flushing = 2,
    Swapping = 3,
    Removing = 4,
    Done = 5,
    Cancelled = 6,
};

struct ConversionProgress {
    ConversionOperation operation;
    std::uint8_t nPhase;
    std::string sFolder; // absolute, at most 65535 bytes
    std::uint64_t nEntriesDone;
    std::uint64_t nEntriesTotal;
    std::uint64_t nBytesDone;
    std::uint64_t nBytesTotal;
};

// A folder path longer than 65535 bytes cannot be told and is left out.
std::vector<std::uint8_t> EncodeConversionProgress(std::span<const ConversionProgress> running);
// None when the answer is cut short or a path runs past its end.
std::optional<std::vector<ConversionProgress>>
DecodeConversionProgress(std::span<const std::uint8_t> bytes);

} // namespace kirvo
