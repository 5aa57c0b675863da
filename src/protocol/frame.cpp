/*
 * Packs and unpacks the two frame headers and moves runs of bytes over a socket. SendAll and
 * ReceiveExact try the call first and poll only when it would block, while ReceiveSome polls
 * before it reads. Each of them picks out a closed peer itself and leaves other errors to
 * ErrorResult. The header functions check no ranges: lengths are handed on as they were read.
 */
#include "protocol/frame.h"

#include "protocol/little_endian.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kirvo::frame {
namespace {

IoResult ErrorResult(int nErrno) {
    if (nErrno == EINTR) {
        return IoResult::Interrupted;
    }
    return nErrno == EAGAIN || nErrno == EWOULDBLOCK ? IoResult::TimedOut : IoResult::Failed;
}

// A non-blocking socket that would block: wait for it, as long as the silence limit.
IoResult Await(int nSocket, short nEvents) {
    pollfd polled{nSocket, nEvents, 0};
    // poll also reports an error or hang-up on the socket, which counts as Done here: the send or
    // receive that follows tells what happened.
    const int nReady = ::poll(&polled, 1, kSilenceLimitMs);
    if (nReady < 0) {
        return ErrorResult(errno);
    }
    return nReady == 0 ? IoResult::TimedOut : IoResult::Done;
}

bool WouldBlock(int nErrno) {
    return nErrno == EAGAIN || nErrno == EWOULDBLOCK;
}

} // namespace

// Taking the array by reference fixes its size at compile time, so the offsets 0, 4 and 8 stay
// inside its 12 bytes.
void EncodeRequestHeader(const RequestHeader& header, std::uint8_t (&bytes)[kRequestHeaderBytes]) {
    WriteLittle(bytes, header.nCode);
    WriteLittle(bytes + 4, header.nInputBytes);
    WriteLittle(bytes + 8, header.nOutputCapacity);
}

RequestHeader DecodeRequestHeader(const std::uint8_t (&bytes)[kRequestHeaderBytes]) {
    return {ReadLittle<std::uint32_t>(bytes), ReadLittle<std::uint32_t>(bytes + 4),
            ReadLittle<std::uint32_t>(bytes + 8)};
}

void EncodeReplyHeader(const ReplyHeader& header, std::uint8_t (&bytes)[kReplyHeaderBytes]) {
    WriteLittle(bytes, header.nStatus);
    WriteLittle(bytes + 4, header.nOutputBytes);
}

ReplyHeader DecodeReplyHeader(const std::uint8_t (&bytes)[kReplyHeaderBytes]) {
    return {ReadLittle<std::uint32_t>(bytes), ReadLittle<std::uint32_t>(bytes + 4)};
}

// The entries of pParts are used up: the loop moves and shortens them in place, so a caller must
// fill them again before another send.
IoResult SendAll(int nSocket, iovec* pParts, int nParts) {
    msghdr message{};
    message.msg_iov = pParts;
    message.msg_iovlen = static_cast<std::size_t>(nParts);
    bool bSentAny = false;
    while (message.msg_iovlen > 0) {
        const ssize_t nSent = ::sendmsg(nSocket, &message, MSG_NOSIGNAL);
        if (nSent < 0) {
            if (errno == EPIPE || errno == ECONNRESET) {
                return bSentAny ? IoResult::Truncated : IoResult::Closed;
            }
            if (WouldBlock(errno)) {
                if (const IoResult ready = Await(nSocket, POLLOUT); ready != IoResult::Done) {
                    return ready;
                }
                continue;
            }
            return ErrorResult(errno);
        }
        bSentAny = bSentAny || nSent > 0;
        auto nLeft = static_cast<std::size_t>(nSent);
        // With parts of 12 and 100 bytes and 50 sent, the first part is dropped, which leaves 38,
        // and the second goes on from its byte 38 with 62 to send. The test is >= so that empty
        // parts are dropped too.
        while (message.msg_iovlen > 0 && nLeft >= message.msg_iov->iov_len) {
            nLeft -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + nLeft;
            message.msg_iov->iov_len -= nLeft;
        }
    }
    return IoResult::Done;
}

IoResult ReceiveSome(int nSocket, void* pBuffer, std::size_t nMost, std::size_t* pnGot) {
    *pnGot = 0;
    ssize_t nGot = -1;
    // Readiness can be gone by the time recv runs, so a read that would block goes back to
    // waiting.
    do {
        if (const IoResult ready = Await(nSocket, POLLIN); ready != IoResult::Done) {
            return ready;
        }
        nGot = ::recv(nSocket, pBuffer, nMost, 0);
    } while (nGot < 0 && WouldBlock(errno));
    // nMost must be above 0, because a read of no bytes also returns 0 and would pass for a closed
    // peer.
    if (nGot == 0 || (nGot < 0 && errno == ECONNRESET)) {
        return IoResult::Closed;
    }
    if (nGot < 0) {
        return ErrorResult(errno);
    }
    *pnGot = static_cast<std::size_t>(nGot);
    return IoResult::Done;
}

// On a result other than Done, bytes already read are in the buffer but their number is not told,
// so the caller cannot resume the run.
IoResult ReceiveExact(int nSocket, void* pBuffer, std::size_t nBytes) {
    auto* pNext = static_cast<char*>(pBuffer);
    std::size_t nDone = 0;
    while (nDone < nBytes) {
        const ssize_t nGot = ::recv(nSocket, pNext + nDone, nBytes - nDone, 0);
        if (nGot == 0 || (nGot < 0 && errno == ECONNRESET)) {
            return nDone == 0 ? IoResult::Closed : IoResult::Truncated;
        }
        if (nGot < 0 && WouldBlock(errno)) {
            // Each wait starts the limit anew: a peer that sends one byte every nine seconds does
            // not time out.
            if (const IoResult ready = Await(nSocket, POLLIN); ready != IoResult::Done) {
                return ready;
            }
            continue;
        }
        if (nGot < 0) {
            return ErrorResult(errno);
        }
        nDone += static_cast<std::size_t>(nGot);
    }
    return IoResult::Done;
}

} // namespace kirvo::frame
