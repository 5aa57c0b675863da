// Where the next request frame ends in the bytes a connection has buffered. Kept apart
// from the socket work so that any stream of bytes can be tried against it.
#pragma once

#include "protocol/frame.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace torbixd {

struct FrameRead {
    enum class Kind {
        NeedMore,  // not yet a whole frame
        Whole,     // a whole frame leads the buffer
        Oversized, // the header claims more input than any frame may carry
    };
    Kind kind = Kind::NeedMore;
    kirvo::frame::RequestHeader header{}; // for Whole and Oversized
    std::span<const std::uint8_t> input;  // Whole: the frame's input bytes
    std::size_t nFrameBytes = 0;          // Whole: header and input, to be consumed
};

FrameRead ReadFrame(std::span<const std::uint8_t> buffered);

} // namespace torbixd
