/*
 * Cuts one request frame from the front of the buffered bytes, returning early while header or
 * input is incomplete.
 */
#include "loop/frame_reader.h"

#include <cstring>

namespace torbixd {

namespace frame = kirvo::frame;

FrameRead ReadFrame(std::span<const std::uint8_t> buffered) {
    FrameRead read;
    if (buffered.size() < frame::kRequestHeaderBytes) {
        return read;
    }
    std::uint8_t header[frame::kRequestHeaderBytes];
    std::memcpy(header, buffered.data(), sizeof header);
    read.header = frame::DecodeRequestHeader(header);
    // Checked before the wait for the input, so an oversized length is reported from the header
    // alone.
    if (read.header.nInputBytes > frame::kMaxInputBytes) {
        read.kind = FrameRead::Kind::Oversized;
        return read;
    }
    const std::size_t nFrame = frame::kRequestHeaderBytes + read.header.nInputBytes;
    if (buffered.size() < nFrame) {
        return read;
    }
    read.kind = FrameRead::Kind::Whole;
    // A view into buffered, not a copy: it lasts only while those bytes stay in place.
    read.input = buffered.subspan(frame::kRequestHeaderBytes, read.header.nInputBytes);
    read.nFrameBytes = nFrame;
    return read;
}

} // namespace torbixd
