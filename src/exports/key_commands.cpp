/*
 * Sends the commands that add a key, delete a key or delete all keys to the control device and
 * traces each exchange. An export closes whatever device is open, opens the control device, lets
 * SendKeyCommand run the exchange on g_hDevice and closes it again. The blob carries the request
 * in and the reply out.
 */
#define KIRVO_BUILDING
#include "kirvo.h"

#include "device.h"
#include "guard.h"
#include "key_commands.h"
#include "trace.h"
#include "protocol/wire.h"

#include <cstring>
#include <string_view>

namespace kirvo {
namespace {

constexpr std::string_view kSelf = "SendKeyCommand";

// The handle as 16 upper-case hex digits, whatever the C runtime's %p would write.
std::string_view HandleText(HANDLE hDevice, char (&szOut)[24]) {
    return HexText(reinterpret_cast<std::uintptr_t>(hDevice), 16, false, szOut);
}

KeyHashRecord NormalKeyRecord() {
    KeyHashRecord record{};
    record.nNumber = 1;
    record.nKind = KeyKindNormal;
    return record;
}

// AddEncryptionKey and DelKey: the key request, with nKeyBytes of key data.
bool SendKeyRequest(const char* pszFunction, DWORD nCommand, const char* pKey,
                    std::size_t nKeyBytes) {
    CloseDevice();
    // Checked as size_t before the cast to int32 below: 65535 bytes pass, 65536 do not.
    if (nKeyBytes > static_cast<std::size_t>(kMaxValueBytes)) {
        Trace("%s: a key of %llu bytes does not fit a tag value of at most 65535 bytes, "
              "nothing sent\n",
              pszFunction, static_cast<unsigned long long>(nKeyBytes));
        return false;
    }
    const KeyHashRecord record = NormalKeyRecord();
    TagBlob blob(ZYNTag_KeyHash, &record, kKeyHashRecordBytes);
    // The constructor cannot report a failed Put, so an empty blob stands for it. DelKey's null
    // key of length 0 is accepted and adds an element with no value.
    if (blob.Length() == 0 ||
        !blob.Put(ZYNTag_KeyData, pKey, static_cast<std::int32_t>(nKeyBytes))) {
        Trace("%s: out of memory, nothing sent\n", pszFunction);
        return false;
    }
    // Opened only once the request is complete, so the failures above have no device to close.
    if (!OpenControlDevice()) {
        return false;
    }
    const bool bResult = SendKeyCommand(pszFunction, nCommand, true, blob);
    CloseDevice();
    return bResult;
}

} // namespace

bool SendKeyCommand(const char* pszFunction, DWORD nCommand, bool bAttachBlob, TagBlob& blob) {
    std::uint8_t reply[kControlReplyCapacity];
    std::memset(reply, 0xFF, sizeof reply);
    char szNumber[24];
    TraceJoin({"Start of ", kSelf, "\n"});
    TraceJoin({kSelf, ": nCommand is ", HexText(nCommand, 0, true, szNumber), "\n"});
    TraceJoin({kSelf, ": nAttachBlob is ", bAttachBlob ? "1" : "0", "\n"});
    // Dump writes the size of a ZYNTag_KeyData value and not its bytes, so the key is absent from
    // this listing.
    blob.Dump();
    TraceJoin({kSelf, ": Checking handle status: ", HandleText(g_hDevice, szNumber), "\n"});
    TraceJoin({kSelf, ": Calling IOCTL\n"});

    DWORD nReturned = 0;
    DWORD nError = ERROR_SUCCESS;
    const bool bOk = CallDevice(nCommand, bAttachBlob ? blob.Data() : nullptr,
                                bAttachBlob ? static_cast<DWORD>(blob.Length()) : 0, reply,
                                sizeof reply, &nReturned, &nError);
    TraceJoin({kSelf, ": IOCTL returned ", bOk ? "1" : "0", "\n"});
    if (!bOk) {
        Trace(KIRVO_CONTROL_DEVICE_NAME " call - Function %s failed. Error code = %d\n",
              pszFunction, static_cast<int>(nError));
        return false;
    }
    // No bytes in the answer is an error for a command sent with a blob, but success for one sent
    // without, as DeleteAllKeys does.
    if (nReturned == 0) {
        if (bAttachBlob) {
            Trace(KIRVO_CONTROL_DEVICE_NAME " call - No data returned\n");
            return false;
        }
        return true;
    }
    // Adopting also wipes and frees the request's storage, key bytes included.
    if (!blob.AdoptReply(reply, nReturned)) {
        Trace(KIRVO_CONTROL_DEVICE_NAME " call - Function %s - out of memory for the reply\n",
              pszFunction);
        return false;
    }
    if (!blob.IsWellFormed()) {
        Trace(KIRVO_CONTROL_DEVICE_NAME " call - Function %s - bad data returned, size = %d\n",
              pszFunction, static_cast<int>(nReturned));
        return false;
    }
    blob.ListTags();
    return true;
}

} // namespace kirvo

using namespace kirvo;

KIRVO_API kirvo_bool KIRVO_CALL AddEncryptionKey(const char* pszKey) {
    return Guarded<kirvo_bool>("AddEncryptionKey", 0, [&] {
        // strlen needs a real string, so null is turned away first, with the same CloseDevice that
        // SendKeyRequest begins with. An empty string goes on as a key of 0 bytes.
        if (pszKey == nullptr) {
            CloseDevice();
            Trace("AddEncryptionKey: no key given (null pointer), nothing sent\n");
            return false;
        }
        return SendKeyRequest("AddEncryptionKey", IOCTL_ADD_KEY, pszKey, std::strlen(pszKey));
    });
}

KIRVO_API kirvo_bool KIRVO_CALL DelKey(void) {
    return Guarded<kirvo_bool>("DelKey", 0,
                               [] { return SendKeyRequest("DelKey", IOCTL_DEL_KEY, nullptr, 0); });
}

KIRVO_API kirvo_bool KIRVO_CALL DeleteAllKeys(void) {
    return Guarded<kirvo_bool>("DeleteAllKeys", 0, [] {
        CloseDevice();
        // Stays empty and unsent; it is there to receive the reply.
        TagBlob blob;
        if (!OpenControlDevice()) {
            return false;
        }
        const bool bResult = SendKeyCommand("DeleteAllKeys", IOCTL_DELETE_ALL_KEYS, false, blob);
        CloseDevice();
        return bResult;
    });
}
