// Every export of the shipped library, on a volume mounted at a fixed place so that its
// GUID is fixed too: the whole trace and the request bytes, each written out here as
// literal data. Work on the library's speed must leave every byte of both as it is.
#include "capture.h"
#include "kirvo_exports.h"
#include "mount_sandbox.h"
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kirvo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// At() and the expected traces repeat this path as text, and the GUID below belongs to it, so a
// new path means changing all of them together.
constexpr const char* kMountPoint = "/tmp/kirvo-pinned-volume";
// The traces show this same name behind a "\\.\" prefix, which is not part of the name the
// scripted device is given.
constexpr const char* kVolumeDevice = "Volume{5f17db21-95a0-55a4-8476-a030e217f8ff}";

// Writes two lower-case digits per byte, high half first: 0x0A becomes "0a". No bytes give an
// empty string, which is why the expected request of DeleteAllKeys ends right after a space.
std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

// The UTC time in CoverFolder's user blob changes from call to call: its hex line is
// masked as "<time hex><time text>" in the trace, its 24 bytes as zeros in the request.
std::string MaskTime(std::string trace) {
    // The label takes in the line break and the eight spaces of indent, so the position after it
    // is the first hex digit. "size 24" limits the mask to a 24-byte blob: traces with size 0 or
    // 52 pass through unchanged.
    static const std::string kLabel = "19:ZYNTag_UserBlob    size 24\n        ";
    const auto nAt = trace.find(kLabel);
    if (nAt != std::string::npos) {
        const std::size_t nHex = nAt + kLabel.size();
        // The hex column has a fixed width: 48 bytes make 12 groups of eight digits with 11 spaces
        // between them, 12 * 8 + 11 = 107. The 24 bytes here fill 53 characters and padding fills
        // the rest, so the padding goes too.
        trace.replace(nHex, 107, "<time hex>");
        // The mask just put in has only a single space inside, so the first run of four spaces
        // after nHex is the gap before the text column. Searched before that replacement, it would
        // be found in the padding.
        const std::size_t nText = trace.find("    ", nHex);
        if (nText != std::string::npos) {
            // Six spaces of gap and one character for each of the 24 bytes; the line break after
            // them stays.
            trace.replace(nText, 6 + 24, "<time text>");
        }
    }
    return trace;
}

// The answer is given only to the device that bVolume picks. Requests to the volume carry capacity
// 4096, those to the control device 200.
struct PinnedCase {
    const char* pszName;
    // Path and other arguments are already bound by the helpers below, so the test can run each
    // row the same way, passing nothing but the exports.
    std::function<int(const KirvoExports&)> call;
    DeviceAnswer answer;
    bool bVolume; // the request goes to the volume, else to the control device
    // Compared as one string, so line breaks and column padding count. Handles and CoverFolder's
    // time appear here as their masks.
    std::string expectedTrace;
    // "code capacity input" in hex and decimal, empty when nothing is sent
    std::string expectedRequest;
    // 0 or 1 in every row but AccessTest, whose export hands back a value taken from the reply.
    int nExpectedResult;
};

void PrintTo(const PinnedCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

// The exports take UTF-16 paths, and the narrow kMountPoint cannot be joined to a char16_t string,
// so the mount point is spelled out again. An empty argument gives the mount point without a
// closing slash, as the row UnCoverFolderOfRoot needs.
std::u16string At(const std::u16string& below) {
    return u"/tmp/kirvo-pinned-volume" + below;
}

// These are 52 bytes, four more than a dump line holds, so the trace has to wrap and shows 64 65
// 66 67 on a second line. The values lie on both sides of what the text column prints: 0x20 and
// 0xC8 come out as they are, 0x1F and 0xC9 as dots.
const Bytes kTags = {0x01, 0x00, 0x20, 0x07, 0x00, 0x1f, 0x09, 0x41, 0xC9, 0x0A, 0x20, 0x7E, 0xC8,
                     0x00, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0,
                     0xC0, 0xD0, 0xE0, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                     0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};

using Call = std::function<int(const KirvoExports&)>;

// Three rows share this call and differ in the device's answer: a list that is accepted, an
// element cut short, and error 31. The request bytes are the same in all three.
const Call kAddKey = [](const KirvoExports& k) { return int(k.AddEncryptionKey("Tr0ub4dor&3")); };
// The key has 55 bytes, 0x37 in the trace, more than the 48 a dump line holds. The trace still
// gives only the size, while the request carries the whole key.
const Call kAddLongKey = [](const KirvoExports& k) {
    return int(k.AddEncryptionKey("a key of more than forty-eight bytes, all of it secret!"));
};
const Call kDelKey = [](const KirvoExports& k) { return int(k.DelKey()); };
const Call kDeleteAll = [](const KirvoExports& k) { return int(k.DeleteAllKeys()); };
// The lambda runs long after this function has returned, so it must hold its own copy of the path;
// a reference to the parameter would dangle. The same goes for the other helpers that take a path.
Call Cover(std::u16string path) {
    return [path](const KirvoExports& k) { return int(k.CoverFolder(path.c_str())); };
}
Call CoverWithTags(std::u16string path) {
    return [path](const KirvoExports& k) {
        // The tags go in as pointer and count and land unchanged in the request as the user blob,
        // behind the length 34 00 and tag 19. CoverFolder fills the same element with its 24 bytes
        // of time.
        return int(k.CoverFolderWithTags(path.c_str(), kTags.data(),
                                         static_cast<std::uint32_t>(kTags.size())));
    };
}
// Sends command 8300c008, as UnCoverFolder does. Its row names a path that does not exist, and the
// trace then has no LongPathName line.
Call DelFilterOf(std::u16string path) {
    return [path](const KirvoExports& k) { return int(k.DelFilter(path.c_str())); };
}
// For the mount point itself PathName is empty, and the request ends in 00 00 15, a folder name
// element of length 0.
Call UnCover(std::u16string path) {
    return [path](const KirvoExports& k) { return int(k.UnCoverFolder(path.c_str())); };
}
Call Access(std::u16string path) {
    return [path](const KirvoExports& k) { return k.AccessTest(path.c_str()); };
}
// The null path is refused before a request is made: the row expects one line of trace, nothing
// sent and the result 0.
const Call kNullPath = [](const KirvoExports& k) { return int(k.CoverFolder(nullptr)); };

// Three elements: 01 00 13 00 has one value byte, 00 00 12 and 00 00 28 have none. The trace lists
// tags 13 and 12 in that order and says nothing of 28, yet the call returns 1.
const DeviceAnswer kListed = {0, {0x01, 0x00, 0x13, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x28}};
// A single element of length 0 with tag 1B. The rows whose request gets this reply expect the
// result 1 and no trace line about it.
const DeviceAnswer kFolderReply = {0, {0x00, 0x00, 0x1B}};
// Length 1, tag 26, value 07: the value byte is what AccessTest returns, hence the 7 in its row.
const DeviceAnswer kAccessReply = {0, {0x01, 0x00, 0x26, 0x07}};

// Volume requests carry tags 16, 17, 18, 19 and 15 in that order. The first three take 3 + 36 = 39
// bytes each. The path comes last in UTF-16, low byte first: "/Data" is 0A 00 15, then 2F 00 44 00
// 61 00 74 00 61 00. Tag 17 is "normal" for the two cover calls and "no key" for the others. Paths
// are tidied, "/./Data//Sub" to "/Data/Sub", but a closing slash stays. Ending a literal after a
// \x escape keeps later characters from being read as its digits.
const PinnedCase kPinnedCases[] = {
    {"AddEncryptionKey", kAddKey, kListed, false,
     "Start of SendKeyCommand\n"
     "SendKeyCommand: nCommand is 8300c010\n"
     "SendKeyCommand: nAttachBlob is 1\n"
     "---------------------------------\n"
     "---------   10:ZYNTag_KeyHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   11:ZYNTag_KeyData  size = 0x0B\n"
     "SendKeyCommand: Checking handle status: <handle>\n"
     "SendKeyCommand: Calling IOCTL\n"
     "SendKeyCommand: IOCTL returned 1\n"
     "   - tag = 13:ZYNTag_KeyAdded\n"
     "   - tag = 12:ZYNTag_KeyReplaced\n",
     "8300c010 200 2400100100000000000000000000000000000000000000000000000000000000000"
     "000fe0000000b0011547230756234646f722633",
     1},
    {"AddEncryptionKeyLong", kAddLongKey, kListed, false,
     "Start of SendKeyCommand\n"
     "SendKeyCommand: nCommand is 8300c010\n"
     "SendKeyCommand: nAttachBlob is 1\n"
     "---------------------------------\n"
     "---------   10:ZYNTag_KeyHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   11:ZYNTag_KeyData  size = 0x37\n"
     "SendKeyCommand: Checking handle status: <handle>\n"
     "SendKeyCommand: Calling IOCTL\n"
     "SendKeyCommand: IOCTL returned 1\n"
     "   - tag = 13:ZYNTag_KeyAdded\n"
     "   - tag = 12:ZYNTag_KeyReplaced\n",
     "8300c010 200 2400100100000000000000000000000000000000000000000000000000000000000"
     "000fe00000037001161206b6579206f66206d6f7265207468616e20666f7274792d6569676874206"
     "2797465732c20616c6c206f662069742073656372657421",
     1},
    {"AddEncryptionKeyBadReply",
     kAddKey,
     {0, {0x03, 0x00, 0x13, 0xAA}},
     false,
     "Start of SendKeyCommand\n"
     "SendKeyCommand: nCommand is 8300c010\n"
     "SendKeyCommand: nAttachBlob is 1\n"
     "---------------------------------\n"
     "---------   10:ZYNTag_KeyHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   11:ZYNTag_KeyData  size = 0x0B\n"
     "SendKeyCommand: Checking handle status: <handle>\n"
     "SendKeyCommand: Calling IOCTL\n"
     "SendKeyCommand: IOCTL returned 1\n"
     "TORBIX call - Function AddEncryptionKey - bad data returned, size = 4\n",
     "8300c010 200 2400100100000000000000000000000000000000000000000000000000000000000"
     "000fe0000000b0011547230756234646f722633",
     0},
    {"AddEncryptionKeyFails",
     kAddKey,
     {31, {}},
     false,
     "Start of SendKeyCommand\n"
     "SendKeyCommand: nCommand is 8300c010\n"
     "SendKeyCommand: nAttachBlob is 1\n"
     "---------------------------------\n"
     "---------   10:ZYNTag_KeyHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   11:ZYNTag_KeyData  size = 0x0B\n"
     "SendKeyCommand: Checking handle status: <handle>\n"
     "SendKeyCommand: Calling IOCTL\n"
     "SendKeyCommand: IOCTL returned 0\n"
     "TORBIX call - Function AddEncryptionKey failed. Error code = 31\n",
     "8300c010 200 2400100100000000000000000000000000000000000000000000000000000000000"
     "000fe0000000b0011547230756234646f722633",
     0},
    {"DelKey",
     kDelKey,
     {0, {0x01, 0x00, 0x14, 0x00}},
     false,
     "Start of SendKeyCommand\n"
     "SendKeyCommand: nCommand is 8300c014\n"
     "SendKeyCommand: nAttachBlob is 1\n"
     "---------------------------------\n"
     "---------   10:ZYNTag_KeyHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   11:ZYNTag_KeyData  size = 0x00\n"
     "SendKeyCommand: Checking handle status: <handle>\n"
     "SendKeyCommand: Calling IOCTL\n"
     "SendKeyCommand: IOCTL returned 1\n"
     "   - tag = 14:ZYNTag_KeyDeleted\n",
     "8300c014 200 2400100100000000000000000000000000000000000000000000000000000000000"
     "000fe000000000011",
     1},
    {"DelKeyNoData",
     kDelKey,
     {0, {}},
     false,
     "Start of SendKeyCommand\n"
     "SendKeyCommand: nCommand is 8300c014\n"
     "SendKeyCommand: nAttachBlob is 1\n"
     "---------------------------------\n"
     "---------   10:ZYNTag_KeyHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   11:ZYNTag_KeyData  size = 0x00\n"
     "SendKeyCommand: Checking handle status: <handle>\n"
     "SendKeyCommand: Calling IOCTL\n"
     "SendKeyCommand: IOCTL returned 1\n"
     "TORBIX call - No data returned\n",
     "8300c014 200 2400100100000000000000000000000000000000000000000000000000000000000"
     "000fe000000000011",
     0},
    {"DeleteAllKeys",
     kDeleteAll,
     {0, {}},
     false,
     "Start of SendKeyCommand\n"
     "SendKeyCommand: nCommand is 8300c01c\n"
     "SendKeyCommand: nAttachBlob is 0\n"
     "---------------------------------\n"
     "SendKeyCommand: Checking handle status: <handle>\n"
     "SendKeyCommand: Calling IOCTL\n"
     "SendKeyCommand: IOCTL returned 1\n",
     "8300c01c 200 ",
     1},
    {"CoverFolder", Cover(At(u"/Data")), kFolderReply, true,
     "FullPathName: /tmp/kirvo-pinned-volume/Data\n"
     "LongPathName: /tmp/kirvo-pinned-volume/Data\n"
     "VolumePathName: /tmp/kirvo-pinned-volume/\n"
     "VolumeName: \\\\.\\Volume{5f17db21-95a0-55a4-8476-a030e217f8ff}\n"
     "PathName: /Data\n"
     "---------------------------------\n"
     "---------   16:ZYNTag_LegacyHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   17:ZYNTag_NormalHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   18:ZYNTag_AccessHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   19:ZYNTag_UserBlob    size 24\n"
     "        <time hex><time text>\n"
     "---------   15:ZYNTag_FolderName  = /Data\n",
     "8300c004 4096 240016000000000000000000000000000000000000000000000000000000000000"
     "0000ff00000024001701000000000000000000000000000000000000000000000000000000000000"
     "00fe0000002400180000000000000000000000000000000000000000000000000000000000000000"
     "ff0000001800190000000000000000000000000000000000000000000000000a00152f0044006100"
     "74006100",
     1},
    {"CoverFolderWithTags", CoverWithTags(At(u"/Data/Sub/")), kFolderReply, true,
     "FullPathName: /tmp/kirvo-pinned-volume/Data/Sub/\n"
     "LongPathName: /tmp/kirvo-pinned-volume/Data/Sub/\n"
     "VolumePathName: /tmp/kirvo-pinned-volume/\n"
     "VolumeName: \\\\.\\Volume{5f17db21-95a0-55a4-8476-a030e217f8ff}\n"
     "PathName: /Data/Sub/\n"
     "---------------------------------\n"
     "---------   16:ZYNTag_LegacyHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   17:ZYNTag_NormalHash  = <normal> : \n"
     "        01000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FE000000     "
     "                            ....................................\n"
     "---------   18:ZYNTag_AccessHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   19:ZYNTag_UserBlob    size 52\n"
     "        01002007 001F0941 C90A207E C800FF10 20304050 60708090 A0B0C0D0 E0F00102 03040506 "
     "0708090A 0B0C0D0E 0F616263      .. ....A.. ~\xc8"
     "... 0@P`p\x80"
     "\x90"
     "\xa0"
     "\xb0"
     "\xc0"
     "..................abc\n"
     "        64656667                                                                             "
     "                            defg\n"
     "---------   15:ZYNTag_FolderName  = /Data/Sub/\n",
     "8300c004 4096 240016000000000000000000000000000000000000000000000000000000000000"
     "0000ff00000024001701000000000000000000000000000000000000000000000000000000000000"
     "00fe0000002400180000000000000000000000000000000000000000000000000000000000000000"
     "ff00000034001901002007001f0941c90a207ec800ff102030405060708090a0b0c0d0e0f0010203"
     "0405060708090a0b0c0d0e0f616263646566671400152f0044006100740061002f00530075006200"
     "2f00",
     1},
    {"DelFilterOfMissing", DelFilterOf(At(u"/Data/../Missing/x")), kFolderReply, true,
     "FullPathName: /tmp/kirvo-pinned-volume/Missing/x\n"
     "VolumePathName: /tmp/kirvo-pinned-volume/\n"
     "VolumeName: \\\\.\\Volume{5f17db21-95a0-55a4-8476-a030e217f8ff}\n"
     "PathName: /Missing/x\n"
     "---------------------------------\n"
     "---------   16:ZYNTag_LegacyHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   17:ZYNTag_NormalHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   18:ZYNTag_AccessHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   19:ZYNTag_UserBlob    size 0\n"
     "---------   15:ZYNTag_FolderName  = /Missing/x\n",
     "8300c008 4096 240016000000000000000000000000000000000000000000000000000000000000"
     "0000ff00000024001700000000000000000000000000000000000000000000000000000000000000"
     "00ff0000002400180000000000000000000000000000000000000000000000000000000000000000"
     "ff0000000000191400152f004d0069007300730069006e0067002f007800",
     1},
    {"UnCoverFolderOfRoot", UnCover(At(u"")), kFolderReply, true,
     "FullPathName: /tmp/kirvo-pinned-volume\n"
     "LongPathName: /tmp/kirvo-pinned-volume\n"
     "VolumePathName: /tmp/kirvo-pinned-volume/\n"
     "VolumeName: \\\\.\\Volume{5f17db21-95a0-55a4-8476-a030e217f8ff}\n"
     "PathName: \n"
     "---------------------------------\n"
     "---------   16:ZYNTag_LegacyHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   17:ZYNTag_NormalHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   18:ZYNTag_AccessHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   19:ZYNTag_UserBlob    size 0\n"
     "---------   15:ZYNTag_FolderName  = \n",
     "8300c008 4096 240016000000000000000000000000000000000000000000000000000000000000"
     "0000ff00000024001700000000000000000000000000000000000000000000000000000000000000"
     "00ff0000002400180000000000000000000000000000000000000000000000000000000000000000"
     "ff000000000019000015",
     1},
    {"UnCoverFolderOfText", UnCover(At(u"/D\u00e9j\u00e0")), kFolderReply, true,
     "FullPathName: /tmp/kirvo-pinned-volume/D\xc3"
     "\xa9"
     "j\xc3"
     "\xa0"
     "\n"
     "LongPathName: /tmp/kirvo-pinned-volume/D\xc3"
     "\xa9"
     "j\xc3"
     "\xa0"
     "\n"
     "VolumePathName: /tmp/kirvo-pinned-volume/\n"
     "VolumeName: \\\\.\\Volume{5f17db21-95a0-55a4-8476-a030e217f8ff}\n"
     "PathName: /D\xc3"
     "\xa9"
     "j\xc3"
     "\xa0"
     "\n"
     "---------------------------------\n"
     "---------   16:ZYNTag_LegacyHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   17:ZYNTag_NormalHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   18:ZYNTag_AccessHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   19:ZYNTag_UserBlob    size 0\n"
     "---------   15:ZYNTag_FolderName  = /D\xc3"
     "\xa9"
     "j\xc3"
     "\xa0"
     "\n",
     "8300c008 4096 240016000000000000000000000000000000000000000000000000000000000000"
     "0000ff00000024001700000000000000000000000000000000000000000000000000000000000000"
     "00ff0000002400180000000000000000000000000000000000000000000000000000000000000000"
     "ff0000000000190a00152f004400e9006a00e000",
     1},
    {"AccessTest", Access(At(u"/./Data//Sub")), kAccessReply, true,
     "FullPathName: /tmp/kirvo-pinned-volume/Data/Sub\n"
     "LongPathName: /tmp/kirvo-pinned-volume/Data/Sub\n"
     "VolumePathName: /tmp/kirvo-pinned-volume/\n"
     "VolumeName: \\\\.\\Volume{5f17db21-95a0-55a4-8476-a030e217f8ff}\n"
     "PathName: /Data/Sub\n"
     "---------------------------------\n"
     "---------   16:ZYNTag_LegacyHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   17:ZYNTag_NormalHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   18:ZYNTag_AccessHash  = <no key> : \n"
     "        00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 FF000000     "
     "                            ....................................\n"
     "---------   19:ZYNTag_UserBlob    size 0\n"
     "---------   15:ZYNTag_FolderName  = /Data/Sub\n",
     "8300c02c 4096 240016000000000000000000000000000000000000000000000000000000000000"
     "0000ff00000024001700000000000000000000000000000000000000000000000000000000000000"
     "00ff0000002400180000000000000000000000000000000000000000000000000000000000000000"
     "ff0000000000191200152f0044006100740061002f00530075006200",
     7},
    {"NullPath", kNullPath, kFolderReply, true, "*** Path/drive name needed as parameter ***\n", "",
     0},
};

// The volume is mounted once for the suite and shared through a static pointer, since gtest builds
// a new fixture object for each test. Without the mount the rows are skipped, not failed.
class PinnedBytesTest : public testing::TestWithParam<PinnedCase> {
protected:
    static void SetUpTestSuite() {
        // Leaves s_pMount null. SetUp makes the same check first and skips, so the null pointer is
        // not used.
        if (!IsMountSandboxReady()) {
            return;
        }
        ::mkdir(kMountPoint, 0755);
        // A mount needs an existing directory. One left by an earlier run makes mkdir fail but
        // serves as well, and TearDownTestSuite does not remove it.
        s_pMount = new TmpfsMount(kMountPoint, "kirvo-pinned");
        // Without this check a failed mount would leave the folders in the plain directory under
        // /tmp.
        if (s_pMount->IsMounted()) {
            // Makes Data as well as Data/Sub, for the cover and access rows. Nothing named Missing
            // may be added here, as DelFilterOfMissing depends on its absence.
            std::filesystem::create_directories(std::string(kMountPoint) + "/Data/Sub");
            // The UTF-8 form of the name that UnCoverFolderOfText passes in UTF-16: C3 A9 is
            // U+00E9 and C3 A0 is U+00E0. The trace shows the UTF-8 bytes, the request E9 00 and
            // E0 00.
            std::filesystem::create_directories(std::string(kMountPoint) + "/D\xc3\xa9j\xc3\xa0");
        }
    }
    static void TearDownTestSuite() {
        // If the sandbox was not ready the pointer is still null, and deleting null does nothing.
        delete s_pMount;
        // Keeps a repeated run in the same process from meeting a pointer to the deleted mount.
        s_pMount = nullptr;
    }
    // A skip in SetUp keeps the test body from running. The order of the two checks matters:
    // s_pMount is set only when the sandbox is ready, so it may be followed only after the first
    // check has passed.
    void SetUp() override {
        if (!IsMountSandboxReady()) {
            GTEST_SKIP() << "needs a private mount namespace: " << MountSandboxProblem();
        }
        // The object exists even when mounting failed, and Error() then goes into the skip
        // message.
        if (!s_pMount->IsMounted()) {
            GTEST_SKIP() << "no tmpfs at " << kMountPoint << ": " << s_pMount->Error();
        }
    }
    static TmpfsMount* s_pMount;
};

// A static member that is not inline needs this one definition outside the class. It stays null
// until SetUpTestSuite has run.
TmpfsMount* PinnedBytesTest::s_pMount = nullptr;

TEST_P(PinnedBytesTest, TraceAndRequestKeepEveryByte) {
    const PinnedCase& c = GetParam();
    // Both devices exist during the call whichever one the row is about, so a request sent to the
    // wrong one is recorded and can be found by the last check.
    ScriptedDevice control("TORBIX");
    ScriptedDevice volume(kVolumeDevice);
    // A reference, so that the answer is set on, and the requests are read from, the very device
    // the export talks to.
    ScriptedDevice& target = c.bVolume ? volume : control;
    target.Answer(c.answer);
    // No row expects -1, so a result that was never set cannot pass.
    int nResult = -1;
    // Only handles and the time are masked. Other bytes are compared as captured, among them a
    // lone 0x80 from the text column, which is not valid UTF-8.
    const std::string trace =
        MaskTime(MaskHandles(CaptureStdoutBytes([&] { nResult = c.call(Kirvo()); })));
    EXPECT_EQ(trace, c.expectedTrace);
    EXPECT_EQ(nResult, c.nExpectedResult);
    const auto requests = target.Requests();
    // An empty expectation means nothing was sent, and the return keeps the code below from
    // reading a request that does not exist. A request without input is another case: it still has
    // code and capacity, as in "8300c01c 200 ".
    if (c.expectedRequest.empty()) {
        EXPECT_TRUE(requests.empty());
        return;
    }
    ASSERT_EQ(requests.size(), 1u);
    // A copy, because requests is const and the time bytes may have to be cleared.
    Bytes input = requests[0].input;
    // The time in CoverFolder's user blob: 24 bytes from offset 120.
    if (requests[0].nCode == 0x8300C004u && input.size() >= 144 && input[117] == 24) {
        // Three hash elements of 39 bytes end at 117, the blob's header takes 3 more, and its 24
        // bytes run from 120 to 143. CoverFolderWithTags sends the same code but has 52 at offset
        // 117, so its blob is compared as sent. The size is tested before input[117] is read,
        // which keeps a short input from being read past its end.
        std::fill(input.begin() + 120, input.begin() + 144, 0);
    }
    // Eight hex digits, a space, at most ten decimal digits, a space and the closing zero make 21
    // characters, so 32 are enough.
    char szHead[32];
    // Lower case and eight digits, to match the rows: code 0x8300C010 with capacity 200 becomes
    // "8300c010 200 ", and the input's hex follows directly.
    std::snprintf(szHead, sizeof szHead, "%08x %u ", requests[0].nCode, requests[0].nCapacity);
    EXPECT_EQ(szHead + Hex(input), c.expectedRequest);
    // Looks at the device that bVolume did not pick: a right request there would still be wrong.
    EXPECT_EQ((c.bVolume ? control : volume).Requests().size(), 0u);
}

// Each row runs as a test of its own, for example
// EveryExport/PinnedBytesTest.TraceAndRequestKeepEveryByte/DelKey.
INSTANTIATE_TEST_SUITE_P(EveryExport, PinnedBytesTest, testing::ValuesIn(kPinnedCases),
                         [](const testing::TestParamInfo<PinnedCase>& param) {
                             // gtest accepts only letters, digits and underscores here and no name
                             // twice, so a new row's pszName has to keep to that.
                             return std::string(param.param.pszName);
                         });

} // namespace
} // namespace kirvo::test
