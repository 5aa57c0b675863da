/*
 * Writes and reads the running conversions as a count followed by records of varying length, laid
 * end to end. The decoder steps from record to record by the path length each one holds, so the
 * fixed offsets it reads must match the order in which the encoder appends.
 */
#include "protocol/progress_record.h"

#include "protocol/little_endian.h"

namespace kirvo {

std::vector<std::uint8_t> EncodeConversionProgress(std::span<const ConversionProgress> running) {
    // These four bytes are held for the count, which is known only once the loop has left out the
    // folders it cannot tell.
    std::vector<std::uint8_t> bytes(4);
    std::uint32_t nCount = 0;
    for (const ConversionProgress& progress : running) {
        if (progress.sFolder.size() > 0xFFFF) {
            continue;
        }
        AppendLittle(bytes, static_cast<std::uint8_t>(progress.operation));
        AppendLittle(bytes, progress.nPhase);
        AppendLittle(bytes, static_cast<std::uint16_t>(progress.sFolder.size()));
        for (const std::uint64_t nValue : {progress.nEntriesDone, progress.nEntriesTotal,
                                           progress.nBytesDone, progress.nBytesTotal}) {
            AppendLittle(bytes, nValue);
        }
        bytes.insert(bytes.end(), progress.sFolder.begin(), progress.sFolder.end());
        ++nCount;
    }
    WriteLittle(bytes.data(), nCount);
    return bytes;
}

std::optional<std::vector<ConversionProgress>>
DecodeConversionProgress(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    const auto nCount = ReadLittle<std::uint32_t>(bytes.data());
    std::vector<ConversionProgress> running;
    std::size_t nAt = 4;
    for (std::uint32_t n = 0; n < nCount; ++n) {
        if (bytes.size() - nAt < kProgressRecordBytes) {
            return std::nullopt;
        }
        const std::uint8_t* p = bytes.data() + nAt;
        const std::size_t nPath = ReadLittle<std::uint16_t>(p + 2);
        // The check above proved that the fixed part is there, so this subtraction cannot wrap
        // around.
        if (bytes.size() - nAt - kProgressRecordBytes < nPath) {
            return std::nullopt;
        }
        const auto* pPath = reinterpret_cast<const char*>(p + kProgressRecordBytes);
        running.push_back({static_cast<ConversionOperation>(p[0]), p[1], std::string(pPath, nPath),
                           ReadLittle<std::uint64_t>(p + 4), ReadLittle<std::uint64_t>(p + 12),
                           ReadLittle<std::uint64_t>(p + 20), ReadLittle<std::uint64_t>(p + 28)});
        // A record with a path of 10 bytes moves the position on by 46. Bytes after the last
        // counted record are not looked at.
        nAt += kProgressRecordBytes + nPath;
    }
    return running;
}

} // namespace kirvo
