#include "torbixd_query.h"

#include "host/folder_path.h"
#include "protocol/device_directory.h"
#include "protocol/frame.h"
#include "protocol/unix_address.h"
#include "protocol/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

namespace kirvo_cli {
namespace {

constexpr std::uint32_t kCapacity = 64 << 10;

} // namespace

std::optional<kirvo::Explanation> AskTorbixd(const std::string& sFolder) {
    const auto address = kirvo::UnixAddress(kirvo::platform::ControlDeviceSocket());
    if (!address) {
        return std::nullopt;
    }
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) {
        return std::nullopt;
    }
    const std::string sAsked = sFolder.empty() ? std::string() : ResolvedFolder(sFolder);
    std::uint8_t request[kirvo::frame::kRequestHeaderBytes];
    kirvo::frame::EncodeRequestHeader(
        {kirvo::IOCTL_EXPLAIN, static_cast<std::uint32_t>(sAsked.size()), kCapacity}, request);
    iovec parts[2] = {{request, sizeof request}, {const_cast<char*>(sAsked.data()), sAsked.size()}};
    std::uint8_t replyBytes[kirvo::frame::kReplyHeaderBytes];
    std::vector<std::uint8_t> output;
    bool bAnswered =
        ::connect(nSocket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        kirvo::frame::SendAll(nSocket, parts, sAsked.empty() ? 1 : 2) ==
            kirvo::frame::IoResult::Done &&
        kirvo::frame::ReceiveExact(nSocket, replyBytes, sizeof replyBytes) ==
            kirvo::frame::IoResult::Done;
    if (bAnswered) {
        const auto reply = kirvo::frame::DecodeReplyHeader(replyBytes);
        bAnswered = reply.nStatus == 0 && reply.nOutputBytes <= kCapacity;
        if (bAnswered) {
            output.resize(reply.nOutputBytes);
            bAnswered = output.empty() ||
                        kirvo::frame::ReceiveExact(nSocket, output.data(), output.size()) ==
                            kirvo::frame::IoResult::Done;
        }
    }
    ::close(nSocket);
    return bAnswered ? kirvo::DecodeExplanation(output) : std::nullopt;
}

} // namespace kirvo_cli
