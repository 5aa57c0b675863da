// The answer to IOCTL_EXPLAIN, little-endian; a text is a u16 byte count and its UTF-8:
//   u32   the code of the caller's last refused request, 0 when there was none
//   text  torbixd's sentence saying why
//   text  that request's folder, absolute; empty for a key command
//   u8    1 when the folder asked about lies on a volume torbixd serves, then:
//           text  its back end: "fscrypt", "records" or "none"
//           u8    bit 0: a cover there encrypts; bit 1: the filesystem writes anew
//                 rather than in place (copy-on-write), so that a folder converted
//                 there may leave its old plaintext in the free space
//           text  the cipher of its covers, empty when they encrypt nothing
//   u8    key 1: 0 not loaded, 1 loaded, 2 being removed (out of the keyring for new
//         opens, but files opened before stay readable until they are closed)
//   u16   the processes that hold files open below covered folders whose key is being
//         removed, then each: u32 pid, text its command, text the file's path
// The request's input is the folder's absolute path in UTF-8, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kirvo {

enum class KeyState : std::uint8_t { NotLoaded = 0, Loaded = 1, BeingRemoved = 2 };

struct VolumeService {
    std::string sBackend;
    bool bEncrypts;
    std::string sCipher;
    bool bWritesAnew = false;
};

struct FileHolder {
    std::uint32_t nPid;
    std::string sCommand;
    std::string sPath;
};

struct Explanation {
    std::uint32_t nLastRefusal = 0;
    std::string sLastWhy;
    std::string sLastFolder;
    std::optional<VolumeService> volume;
    KeyState key1 = KeyState::NotLoaded;
    std::vector<FileHolder> holders;
};

// Texts longer than 65535 bytes are cut at that length; holders past 65535 are left out.
std::vector<std::uint8_t> EncodeExplanation(const Explanation& explanation);
// None when the answer is cut short, runs on past its end or holds a value out of range.
std::optional<Explanation> DecodeExplanation(std::span<const std::uint8_t> bytes);

} // namespace kirvo
