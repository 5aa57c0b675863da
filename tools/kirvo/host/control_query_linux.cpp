#include "host/control_query.h"

#include "protocol/device_directory.h"
#include "protocol/frame.h"
#include "protocol/unix_address.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kirvo_cli {

std::optional<std::vector<std::uint8_t>> AskControlDevice(std::uint32_t nCode,
                                                          std::span<const std::uint8_t> input,
                                                          std::uint32_t nCapacity) {
    const auto address = kirvo::UnixAddress(kirvo::platform::ControlDeviceSocket());
    if (!address) {
        return std::nullopt;
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0) {
        return std::nullopt;
    }
    std::uint8_t request[kirvo::frame::kRequestHeaderBytes];
    kirvo::frame::EncodeRequestHeader({nCode, static_cast<std::uint32_t>(input.size()), nCapacity},
                                      request);
    iovec parts[2] = {{request, sizeof request},
                      {const_cast<std::uint8_t*>(input.data()), input.size()}};
    std::uint8_t replyBytes[kirvo::frame::kReplyHeaderBytes];
    std::vector<std::uint8_t> output;
    bool bAnswered =
        ::connect(nSocket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        kirvo::frame::SendAll(nSocket, parts, input.empty() ? 1 : 2) ==
            kirvo::frame::IoResult::Done;
    // A question that takes long (a key check derives) hears keep-alives first.
    kirvo::frame::ReplyHeader reply{};
    while (bAnswered) {
        bAnswered = kirvo::frame::ReceiveExact(nSocket, replyBytes, sizeof replyBytes) ==
                    kirvo::frame::IoResult::Done;
        reply = kirvo::frame::DecodeReplyHeader(replyBytes);
        if (!bAnswered || !kirvo::frame::IsKeepAlive(reply)) {
            break;
        }
        bAnswered = reply.nOutputBytes == 0;
    }
    if (bAnswered) {
        bAnswered = reply.nStatus == 0 && reply.nOutputBytes <= nCapacity;
        if (bAnswered) {
            output.resize(reply.nOutputBytes);
            bAnswered = output.empty() ||
                        kirvo::frame::ReceiveExact(nSocket, output.data(), output.size()) ==
                            kirvo::frame::IoResult::Done;
        }
    }
    ::close(nSocket);
    if (!bAnswered) {
        return std::nullopt;
    }
    return output;
}

} // namespace kirvo_cli
