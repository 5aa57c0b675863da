// The frame protocol between a device client and whatever serves a device socket.
// All numbers are 32-bit little-endian.
//   request: code, input length, output capacity, then the input bytes
//   reply:   status (0 success, else a Windows system error code), output length,
//            then the output bytes
//   keep-alive: a reply header with status kKeepAliveStatus and length 0, which a device
//            working on a long request sends before its reply to show it is alive
#pragma once

#include <cstddef>
#include <cstdint>

struct iovec;

namespace kirvo::frame {

constexpr std::size_t kRequestHeaderBytes = 12;
constexpr std::size_t kReplyHeaderBytes = 8;
constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 20;
constexpr std::uint32_t kMaxInputBytes = kMaxFrameBytes - kRequestHeaderBytes;
constexpr std::uint32_t kMaxOutputBytes = kMaxFrameBytes - kReplyHeaderBytes;

// No Windows error code is this large; a client that sees it waits on for the reply.
constexpr std::uint32_t kKeepAliveStatus = 0xFFFFFFFFu;
// A device sends a keep-alive at least this often while a request runs long, well
// inside the time a client waits for any sign of life.
constexpr int kKeepAliveIntervalMs = 2000;
constexpr int kSilenceLimitMs = 10000;

struct RequestHeader {
    std::uint32_t nCode;
    std::uint32_t nInputBytes;
    std::uint32_t nOutputCapacity;
};

struct ReplyHeader {
    std::uint32_t nStatus;
    std::uint32_t nOutputBytes;
};

void EncodeRequestHeader(const RequestHeader& header, std::uint8_t (&bytes)[kRequestHeaderBytes]);
RequestHeader DecodeRequestHeader(const std::uint8_t (&bytes)[kRequestHeaderBytes]);
void EncodeReplyHeader(const ReplyHeader& header, std::uint8_t (&bytes)[kReplyHeaderBytes]);
ReplyHeader DecodeReplyHeader(const std::uint8_t (&bytes)[kReplyHeaderBytes]);
inline bool IsKeepAlive(const ReplyHeader& header) {
    return header.nStatus == kKeepAliveStatus;
}

// Socket I/O that never raises SIGPIPE. On a non-blocking socket every wait is a poll
// that ends after kSilenceLimitMs without a byte moving (TimedOut); a blocking socket
// waits as long as the socket does. A signal that a handler caught ends the wait
// (Interrupted) rather than being retried.
enum class IoResult {
    Done,        // every byte moved
    Closed,      // the peer closed (or reset) before the first byte
    Truncated,   // the peer closed after some bytes of the run
    TimedOut,    // no byte moved within the socket's timeout
    Interrupted, // a caught signal ended the wait
    Failed,      // any other error; errno tells
};

IoResult SendAll(int nSocket, iovec* pParts, int nParts);
// Waits, at most kSilenceLimitMs, until the socket is readable, then one read of up to nMost bytes:
// Done with *pnGot > 0, or Closed, TimedOut, Interrupted, Failed. It waits first because it reads a
// reply, which is seldom there yet when the request has just gone out.
IoResult ReceiveSome(int nSocket, void* pBuffer, std::size_t nMost, std::size_t* pnGot);
IoResult ReceiveExact(int nSocket, void* pBuffer, std::size_t nBytes);

} // namespace kirvo::frame
