// The library's side of a device call: any byte stream a device sends back, after which
// it hangs up, read by the socket stand-in of DeviceIoControl and taken on by the key or
// folder command code. The first input byte picks the command; the result must be what
// the frame protocol and the reply rules say it is.
#include "check.h"
#include "device.h"
#include "folder_commands.h"
#include "key_commands.h"
#include "tag_blob.h"
#include "protocol/wire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using kirvo::fuzz::Expect;

namespace {

int g_nListener = -1;

std::uint32_t Le32(const std::uint8_t* pBytes) {
    return pBytes[0] | (pBytes[1] << 8) | (pBytes[2] << 16) |
           (static_cast<std::uint32_t>(pBytes[3]) << 24);
}

// The frame rules: keep-alives (status FFFFFFFF, length 0) before the reply are
// dropped; then status 0, a length within the offer, every byte there and none past the
// frame in the client's read (the header and up to 4096 bytes of output, as the whole
// stream is there before it reads); then a reply of bytes must be well formed, and an
// empty one passes only where nothing was attached.
bool ExpectedResult(const std::uint8_t* pStream, std::size_t nSize, std::uint32_t nCapacity,
                    bool bEmptyPasses) {
    const std::size_t nMost = 8 + std::min(nCapacity, 4096u);
    std::size_t nAt = 0;       // where the next header begins
    std::size_t nBuffered = 0; // bytes from there that the client has read
    for (;;) {
        if (nBuffered == 0) {
            nBuffered = std::min(nSize - nAt, nMost);
        }
        if (nSize - nAt < 8) {
            return false;
        }
        nBuffered = std::max<std::size_t>(nBuffered, 8);
        if (Le32(pStream + nAt) != 0xFFFFFFFFu) {
            break;
        }
        if (Le32(pStream + nAt + 4) != 0) {
            return false;
        }
        nAt += 8;
        nBuffered -= 8;
    }
    if (Le32(pStream + nAt) != 0) {
        return false;
    }
    const std::uint32_t nLength = Le32(pStream + nAt + 4);
    if (nLength > nCapacity || nLength > nSize - nAt - 8 || nBuffered - 8 > nLength) {
        return false;
    }
    return nLength == 0 ? bEmptyPasses : kirvo::fuzz::WalksToTheEnd(pStream + nAt + 8, nLength);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kirvo::fuzz::SilenceTrace();
    char szDirectory[] = "/tmp/kirvo-fuzz-XXXXXX";
    Expect(::mkdtemp(szDirectory) != nullptr, "device directory");
    ::setenv("KIRVO_DEVICE_DIR", szDirectory, 1);
    const std::string path = std::string(szDirectory) + "/TORBIX";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    g_nListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Expect(g_nListener >= 0 &&
               ::bind(g_nListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                   0 &&
               ::listen(g_nListener, 1) == 0,
           "device listening");
    // The socket file goes at exit; the directory stays, empty.
    static const std::string s_path = path;
    std::atexit([] { ::unlink(s_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    // Everything is written before the call reads it, so it must fit the socket's buffer.
    if (nSize == 0 || nSize > 32768) {
        return 0;
    }
    const std::uint8_t nCommand = pData[0] % 3;
    const std::uint8_t* pStream = pData + 1;
    const std::size_t nStream = nSize - 1;

    Expect(kirvo::OpenControlDevice(), "device opened");
    const int nServer = ::accept4(g_nListener, nullptr, nullptr, SOCK_CLOEXEC);
    Expect(nServer >= 0, "connection accepted");
    for (std::size_t nSent = 0; nSent < nStream;) {
        const ssize_t n = ::send(nServer, pStream + nSent, nStream - nSent, MSG_NOSIGNAL);
        Expect(n > 0, "reply stream written");
        nSent += static_cast<std::size_t>(n);
    }
    ::shutdown(nServer, SHUT_WR);

    const std::uint8_t key[] = {'k', 'e', 'y'};
    kirvo::TagBlob blob(kirvo::ZYNTag_KeyData, key, sizeof key);
    bool bResult = false;
    bool bExpected = false;
    switch (nCommand) {
    case 0:
        bResult = kirvo::SendKeyCommand("AddEncryptionKey", kirvo::IOCTL_ADD_KEY, true, blob);
        bExpected = ExpectedResult(pStream, nStream, kirvo::kControlReplyCapacity, false);
        break;
    case 1:
        bResult = kirvo::SendKeyCommand("DeleteAllKeys", kirvo::IOCTL_DELETE_ALL_KEYS, false, blob);
        bExpected = ExpectedResult(pStream, nStream, kirvo::kControlReplyCapacity, true);
        break;
    default:
        bResult = kirvo::SendFolderCommand(kirvo::IOCTL_ACCESS_TEST, blob);
        bExpected = ExpectedResult(pStream, nStream, kirvo::kVolumeReplyCapacity, false);
        break;
    }
    Expect(bResult == bExpected, "command result");
    kirvo::CloseDevice();
    ::close(nServer);
    return 0;
}
