// The driver stand-in's frame reader: any bytes as what one connection sends. Read as the
// server reads them, in pieces as they might arrive, the frames must come out the same as
// from the whole stream at once, and each must agree with the header read by hand.
#include "check.h"
#include "loop/frame_reader.h"

#include <vector>

using kirvo::fuzz::Expect;
using torbixd::FrameRead;
using torbixd::ReadFrame;

namespace {

std::uint32_t Le32(const std::uint8_t* pBytes) {
    return pBytes[0] | (pBytes[1] << 8) | (pBytes[2] << 16) |
           (static_cast<std::uint32_t>(pBytes[3]) << 24);
}

// Every whole frame at the front of the bytes, and how the reading stopped.
struct Frames {
    std::vector<std::size_t> ends; // offset just past each frame
    FrameRead::Kind last = FrameRead::Kind::NeedMore;
};

void CheckRead(std::span<const std::uint8_t> buffered, const FrameRead& read) {
    if (buffered.size() < 12) {
        Expect(read.kind == FrameRead::Kind::NeedMore, "a short header needs more");
        return;
    }
    const std::uint32_t nClaim = Le32(buffered.data() + 4);
    Expect(read.header.nCode == Le32(buffered.data()), "the code as sent");
    Expect(read.header.nInputBytes == nClaim, "the input length as sent");
    Expect(read.header.nOutputCapacity == Le32(buffered.data() + 8), "the capacity as sent");
    const bool bOver = nClaim > (1u << 20) - 12;
    const bool bWhole = !bOver && buffered.size() >= 12 + std::size_t{nClaim};
    Expect((read.kind == FrameRead::Kind::Oversized) == bOver, "oversized exactly over 1 MiB");
    Expect((read.kind == FrameRead::Kind::Whole) == bWhole, "whole exactly when all there");
    if (bWhole) {
        Expect(read.nFrameBytes == 12 + std::size_t{nClaim}, "frame is header and input");
        Expect(read.input.data() == buffered.data() + 12 && read.input.size() == nClaim,
               "input right after the header, inside the buffer");
    }
}

Frames ReadAll(std::span<const std::uint8_t> stream) {
    Frames frames;
    std::size_t nOffset = 0;
    for (;;) {
        const auto rest = stream.subspan(nOffset);
        const FrameRead read = ReadFrame(rest);
        CheckRead(rest, read);
        if (read.kind != FrameRead::Kind::Whole) {
            frames.last = read.kind;
            return frames;
        }
        nOffset += read.nFrameBytes;
        frames.ends.push_back(nOffset);
    }
}

// As the server: append what arrives, take every whole frame off the front, stop for
// good at an oversized one.
Frames ReadInPieces(std::span<const std::uint8_t> stream, std::size_t nPiece) {
    Frames frames;
    std::vector<std::uint8_t> buffered;
    std::size_t nConsumed = 0;
    for (std::size_t nArrived = 0; nArrived < stream.size();) {
        const std::size_t nTake = std::min(nPiece, stream.size() - nArrived);
        buffered.insert(buffered.end(), stream.begin() + nArrived,
                        stream.begin() + nArrived + nTake);
        nArrived += nTake;
        for (;;) {
            const FrameRead read = ReadFrame(buffered);
            if (read.kind == FrameRead::Kind::Oversized) {
                frames.last = read.kind;
                return frames;
            }
            if (read.kind == FrameRead::Kind::NeedMore) {
                break;
            }
            nConsumed += read.nFrameBytes;
            frames.ends.push_back(nConsumed);
            buffered.erase(buffered.begin(), buffered.begin() + read.nFrameBytes);
        }
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kirvo::fuzz::SilenceTrace();
    return 0;
}

// The first byte chooses the size of the pieces; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize == 0) {
        return 0;
    }
    const std::span<const std::uint8_t> stream(pData + 1, nSize - 1);
    const Frames whole = ReadAll(stream);
    const Frames pieces = ReadInPieces(stream, std::size_t{pData[0]} + 1);
    Expect(whole.ends == pieces.ends, "the same frames, however the bytes arrive");
    Expect(whole.last == pieces.last, "the same end, however the bytes arrive");
    return 0;
}
