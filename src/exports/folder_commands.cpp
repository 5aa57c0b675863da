/*
 * Builds the request of five tagged elements that covers, uncovers or tests a folder, sends it to
 * the device of the folder's volume and judges the reply. OpenVolumeForPath must succeed first,
 * because it sets both g_hDevice for the send and g_pszPathInVolume for the folder name. Request
 * and reply share one TagBlob: SendFolderCommand replaces the first with the second. Covering and
 * uncovering close the volume before they return, while AccessTest leaves it open.
 */
#define KIRVO_BUILDING
#include "kirvo.h"

#include "device.h"
#include "folder_commands.h"
#include "guard.h"
#include "trace.h"
#include "volume.h"
#include "protocol/access_answers.h"
#include "protocol/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace kirvo {

// What hosts are told in kirvo.h is what the library does.
static_assert(kMaxValueBytes == KIRVO_MAX_VALUE_BYTES);

namespace {

constexpr std::int32_t kKindNormal = -2;
constexpr std::int32_t kKindNone = -1;

// A negative nValue is the kind itself, anything else a count of the default kind. With
// kKindNormal as default, 1 gives number 1 and kind byte 0xFE (-2 & 0xFF), while kKindNone gives
// number 0 and kind byte 0xFF.
KeyHashRecord FolderRecord(std::int32_t nDefaultKind, std::int32_t nValue) {
    const std::int32_t nKind = nValue < 0 ? nValue : nDefaultKind;
    const std::int32_t nCount = nValue < 0 ? 1 : nValue;
    KeyHashRecord record{};
    record.nNumber = nKind == kKindNormal ? static_cast<std::uint32_t>(nCount) : 0;
    record.nKind = static_cast<std::uint8_t>(nKind & 0xFF);
    return record;
}

// Two bytes for each WCHAR and none for the terminator, so a path of 5 characters gives 10.
std::int32_t PathInVolumeBytes() {
    return static_cast<std::int32_t>(2 * std::basic_string_view<WCHAR>(g_pszPathInVolume).size());
}

// Zeros with kKindNone as default make three records of number 0 and kind byte 0xFF, and the null
// user blob of length 0 still goes out as a bare 3-byte header.
bool BuildUncoverRequest(TagBlob& blob) {
    return BuildFolderRequest(kKindNone, 0, 0, 0, nullptr, 0, PathInVolumeBytes(), blob);
}

// DelFilter and UnCoverFolder: one behaviour under two names.
bool UncoverFolder(const WCHAR* pszPath) {
    TagBlob blob;
    if (!OpenVolumeForPath(pszPath)) {
        return false;
    }
    bool bResult = false;
    if (BuildUncoverRequest(blob)) {
        bResult = SendFolderCommand(IOCTL_DEL_FILTER, blob);
    } else {
        Trace("DelFilter: out of memory, nothing sent\n");
    }
    CloseDevice();
    return bResult;
}

// The user blob must be there and must fit one tag value. Only a caller's tag bytes can
// fail this: CoverFolder's time text always passes.
bool CheckCallerTags(const std::uint8_t* pTags, std::uint32_t nLength) {
    // Null with length 0 passes and becomes an empty user blob.
    if (pTags == nullptr && nLength > 0) {
        Trace("CoverFolderWithTags: no tag bytes given (null pointer) for a length of %u, "
              "nothing sent\n",
              static_cast<unsigned>(nLength));
        return false;
    }
    // Compared unsigned, before CoverFolderCore casts the length to int32, so that 0x80000000 is
    // refused here and does not turn negative.
    if (nLength > static_cast<std::uint32_t>(kMaxValueBytes)) {
        Trace("CoverFolderWithTags: %u tag bytes do not fit a tag value of at most 65535 bytes, "
              "nothing sent\n",
              static_cast<unsigned>(nLength));
        return false;
    }
    return true;
}

} // namespace

bool BuildFolderRequest(std::int32_t nDefaultKind, std::int32_t nLegacy, std::int32_t nNormal,
                        std::int32_t nAccess, const std::uint8_t* pBlob, std::int32_t nBlobLength,
                        std::int32_t nNameBytes, TagBlob& blob) {
    // The whole request's room at once, so that no element's append moves the message.
    // Lengths that cannot be an element are refused by their Put, whatever is reserved.
    const auto ElementBytes = [](std::int32_t nLength) {
        // Clamped, so the sum over the five elements cannot overflow: a length of -1 counts as 3
        // bytes, 24 as 27 and 70000 as 65538.
        return std::clamp(nLength, 0, kMaxValueBytes) + kElementHeaderBytes;
    };
    const std::int32_t nBytes = 3 * ElementBytes(kKeyHashRecordBytes) + ElementBytes(nBlobLength) +
                                ElementBytes(nNameBytes);
    // Clear keeps the capacity, so the room just reserved survives it. Without Clear, Put would
    // work on leftover elements and the order below would not be certain.
    if (!blob.Reserve(nBytes) || !blob.Clear()) {
        return false;
    }
    const std::pair<std::uint8_t, std::int32_t> records[] = {
        {ZYNTag_LegacyHash, nLegacy}, {ZYNTag_NormalHash, nNormal}, {ZYNTag_AccessHash, nAccess}};
    for (const auto& [nTag, nValue] : records) {
        const KeyHashRecord record = FolderRecord(nDefaultKind, nValue);
        if (!blob.Put(nTag, &record, kKeyHashRecordBytes)) {
            return false;
        }
    }
    return blob.Put(ZYNTag_UserBlob, pBlob, nBlobLength) &&
           blob.Put(ZYNTag_FolderName, g_pszPathInVolume, nNameBytes);
}

bool SendFolderCommand(DWORD nCode, TagBlob& blob) {
    std::uint8_t reply[kVolumeReplyCapacity];
    std::memset(reply, 0xFF, sizeof reply);
    blob.Dump();
    DWORD nReturned = 0;
    DWORD nError = ERROR_SUCCESS;
    // An answer of no bytes counts as a failure even when the call itself succeeded.
    if (!CallDevice(nCode, blob.Data(), static_cast<DWORD>(blob.Length()), reply, sizeof reply,
                    &nReturned, &nError) ||
        nReturned == 0) {
        return false;
    }
    // The reply must be adopted first, or the check would run on the request. A malformed reply
    // fails the call but stays in blob.
    return blob.AdoptReply(reply, nReturned) && blob.IsWellFormed();
}

bool CoverFolderCore(const WCHAR* pszPath, const std::uint8_t* pBlob, std::uint32_t nBlobLength) {
    TagBlob blob;
    if (!OpenVolumeForPath(pszPath)) {
        return false;
    }
    bool bResult = false;
    if (!CheckCallerTags(pBlob, nBlobLength)) {
        // Refused with its line; the open volume is closed below.
    } else if (BuildFolderRequest(kKindNormal, kKindNone, 1, kKindNone, pBlob,
                                  static_cast<std::int32_t>(nBlobLength), PathInVolumeBytes(),
                                  blob)) {
        bResult = SendFolderCommand(IOCTL_COVER_FOLDER, blob);
    } else {
        Trace("CoverFolder: out of memory, nothing sent\n");
    }
    CloseDevice();
    return bResult;
}

} // namespace kirvo

using namespace kirvo;

KIRVO_API kirvo_bool KIRVO_CALL CoverFolder(const kirvo_char16* pszPath) {
    return Guarded<kirvo_bool>("CoverFolder", 0, [&] {
        // Drops a volume that an earlier AccessTest may have left open, even if this call then
        // fails to open its own.
        CloseDevice();
        SYSTEMTIME now{};
        GetSystemTime(&now);
        char szTime[100];
        // UTC time, 24 characters for a four-digit year. nText leaves out the terminator, so the
        // user blob ends with the last digit.
        const int nText = std::snprintf(szTime, sizeof szTime, "%4d.%02d.%02d  %02d:%02d:%02d.%03d",
                                        now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                        now.wSecond, now.wMilliseconds);
        return CoverFolderCore(pszPath, reinterpret_cast<const std::uint8_t*>(szTime),
                               static_cast<std::uint32_t>(nText));
    });
}

KIRVO_API kirvo_bool KIRVO_CALL CoverFolderWithTags(const kirvo_char16* pszPath,
                                                    const uint8_t* pTags, uint32_t nLength) {
    return Guarded<kirvo_bool>("CoverFolderWithTags", 0, [&] {
        CloseDevice();
        return CoverFolderCore(pszPath, pTags, nLength);
    });
}

KIRVO_API kirvo_bool KIRVO_CALL DelFilter(const kirvo_char16* pszPath) {
    return Guarded<kirvo_bool>("DelFilter", 0, [&] { return UncoverFolder(pszPath); });
}

KIRVO_API kirvo_bool KIRVO_CALL UnCoverFolder(const kirvo_char16* pszPath) {
    return Guarded<kirvo_bool>("DelFilter", 0, [&] { return UncoverFolder(pszPath); });
}

KIRVO_API int32_t KIRVO_CALL AccessTest(const kirvo_char16* pszPath) {
    return Guarded<int32_t>("AccessTest", ACCESS_TEST_FAILED, [&]() -> int32_t {
        TagBlob blob;
        if (!OpenVolumeForPath(pszPath)) {
            return ACCESS_TEST_NO_VOLUME;
        }
        if (!BuildUncoverRequest(blob)) {
            Trace("AccessTest: out of memory, nothing sent\n");
            return ACCESS_TEST_FAILED;
        }
        // The tested volume stays open in the slot until a later call closes or replaces it.
        if (!SendFolderCommand(IOCTL_ACCESS_TEST, blob)) {
            return ACCESS_TEST_FAILED;
        }
        // blob holds the reply by now. The answer is a value of exactly one byte, returned as 0 to
        // 255; an empty or longer one counts as no information.
        const auto coverInfo = blob.Find(ZYNTag_CoverInfo);
        if (!coverInfo || coverInfo->size() != 1) {
            return ACCESS_TEST_NO_INFO;
        }
        return (*coverInfo)[0];
    });
}
