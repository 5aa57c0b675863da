#include "driver_requests.h"

#include "protocol/wire.h"

#include <poll.h>

#include <utility>

namespace kirvo::bench {
namespace {

// One 36-byte record element: its tag, a number and a kind.
Bytes Record(std::uint8_t nTag, std::uint32_t nNumber, std::uint8_t nKind) {
    Bytes element{0x24, 0x00, nTag, static_cast<std::uint8_t>(nNumber), 0, 0, 0};
    // Zero-fills the payload to 32 bytes so that the kind lands at payload offset 32, byte 35 of
    // the element.
    element.resize(3 + 32, 0);
    element.push_back(nKind);
    element.resize(3 + 36, 0);
    return element;
}

} // namespace

Bytes KeyRequest(const std::string& sKey, std::uint32_t nNumber) {
    Bytes request = Record(0x10, nNumber, 0xFE);
    request.insert(request.end(), {static_cast<std::uint8_t>(sKey.size()), 0x00, 0x11});
    request.insert(request.end(), sKey.begin(), sKey.end());
    return request;
}

Bytes FolderRequest(const std::string& sFolder, bool bCover) {
    Bytes request = Record(0x16, 0, 0xFF);
    const Bytes normal = bCover ? Record(0x17, 1, 0xFE) : Record(0x17, 0, 0xFF);
    const Bytes access = Record(0x18, 0, 0xFF);
    request.insert(request.end(), normal.begin(), normal.end());
    request.insert(request.end(), access.begin(), access.end());
    const std::string sBlob = "2026.12.22  12:00:00.000";
    request.insert(request.end(), {static_cast<std::uint8_t>(sBlob.size()), 0x00, 0x19});
    request.insert(request.end(), sBlob.begin(), sBlob.end());
    // Each character takes two bytes, low byte first, so "/covered", 8 characters, has length 16.
    request.insert(request.end(), {static_cast<std::uint8_t>(2 * sFolder.size()), 0x00, 0x15});
    for (const char c : sFolder) {
        request.insert(request.end(), {static_cast<std::uint8_t>(c), 0x00});
    }
    return request;
}

torbixd::Reply Settle(torbixd::Driver& driver, torbixd::Reply reply) {
    while (reply.nPending != 0) {
        pollfd entry{driver.CompletionFd(), POLLIN, 0};
        ::poll(&entry, 1, -1);
        // Other jobs are finished too and their replies dropped; if the awaited job's reply is
        // itself pending, the outer loop waits again.
        for (const std::uint64_t nJob : driver.TakeFinished()) {
            torbixd::Reply finished = driver.Finish(nJob);
            if (nJob == reply.nPending) {
                reply = std::move(finished);
            }
        }
    }
    return reply;
}

torbixd::Reply AskKey(torbixd::Driver& driver, std::uint32_t nCode, const Bytes& request) {
    return Settle(driver, driver.Handle(torbixd::kControlDevice, nCode, request, 200, kRoot));
}

torbixd::Reply Cover(torbixd::Driver& driver, const std::string& sFolder, bool bCover,
                     std::size_t nVolume) {
    return Settle(
        driver, driver.Handle(nVolume, bCover ? kirvo::IOCTL_COVER_FOLDER : kirvo::IOCTL_DEL_FILTER,
                              FolderRequest(sFolder, bCover), 4096, kRoot));
}

} // namespace kirvo::bench
