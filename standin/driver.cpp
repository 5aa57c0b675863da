#include "driver.h"

#include "errors.h"
#include "log.h"
#include "message.h"
#include "message/wire.h"
#include "request.h"

#include <variant>

namespace torbixd {
namespace {

const std::string kControlName = "TORBIX";

Reply Fail(DWORD nStatus) {
    return Reply{nStatus, {}};
}

Reply Answer(std::uint8_t nTag, std::span<const std::uint8_t> value = {}) {
    Reply reply;
    AppendElement(reply.output, nTag, value);
    return reply;
}

bool IsKeyCode(std::uint32_t nCode) {
    return nCode == kirvo::IOCTL_ADD_KEY || nCode == kirvo::IOCTL_DEL_KEY ||
           nCode == kirvo::IOCTL_DELETE_ALL_KEYS;
}

bool IsFolderCode(std::uint32_t nCode) {
    return nCode == kirvo::IOCTL_COVER_FOLDER || nCode == kirvo::IOCTL_DEL_FILTER ||
           nCode == kirvo::IOCTL_ACCESS_TEST;
}

// The most output any answer to the code needs: refused up front when the client offers
// less, so that nothing is done that the client could not be told about.
std::uint32_t OutputNeeded(std::uint32_t nCode) {
    if (nCode == kirvo::IOCTL_DELETE_ALL_KEYS) {
        return 0;
    }
    return nCode == kirvo::IOCTL_ACCESS_TEST ? 4 : 3;
}

std::string Hex(std::uint32_t nCode) {
    char szCode[11];
    std::snprintf(szCode, sizeof szCode, "0x%08X", nCode);
    return szCode;
}

} // namespace

Driver::Driver(StateDirectory& state, std::vector<Volume> volumes)
    : m_state(state), m_volumes(std::move(volumes)) {}

const std::string& Driver::DeviceName(std::size_t nDevice) const {
    return nDevice == kControlDevice ? kControlName : m_volumes.at(nDevice).sDevice;
}

Reply Driver::Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                     std::uint32_t nCapacity) {
    const bool bControl = nDevice == kControlDevice;
    if (!IsKeyCode(nCode) && !IsFolderCode(nCode)) {
        Log(DeviceName(nDevice), ": unknown code ", Hex(nCode), " refused");
        return Fail(ERROR_INVALID_FUNCTION);
    }
    if (IsKeyCode(nCode) != bControl) {
        Log(DeviceName(nDevice), ": code ", Hex(nCode), " belongs to ",
            bControl ? "a volume device" : "the control device", ", refused");
        return Fail(ERROR_INVALID_FUNCTION);
    }
    if (nCapacity < OutputNeeded(nCode)) {
        Log(DeviceName(nDevice), ": code ", Hex(nCode), " offers ", nCapacity,
            " output bytes, too few for the answer");
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return bControl ? HandleKey(nCode, input) : HandleFolder(m_volumes[nDevice], nCode, input);
}

Reply Driver::HandleKey(std::uint32_t nCode, std::span<const std::uint8_t> input) {
    if (nCode == kirvo::IOCTL_DELETE_ALL_KEYS) {
        if (!ParseMessage(input)) {
            Log("TORBIX: delete all keys refused: request is not a well-formed tag message");
            return Fail(ERROR_INVALID_DATA);
        }
        Log("TORBIX: all keys deleted (", m_keys.Clear(), ")");
        return Reply{};
    }
    const bool bAdd = nCode == kirvo::IOCTL_ADD_KEY;
    auto decoded = DecodeKeyRequest(input, bAdd);
    if (const auto* pRefusal = std::get_if<Refusal>(&decoded)) {
        Log("TORBIX: ", bAdd ? "add" : "delete", " key refused: ", pRefusal->sWhy);
        return Fail(pRefusal->nError);
    }
    const KeyRequest& request = std::get<KeyRequest>(decoded);
    if (bAdd) {
        const bool bReplaced = m_keys.Put(request.nNumber, request.key);
        Log("TORBIX: key ", request.nNumber, bReplaced ? " replaced" : " added");
        return Answer(bReplaced ? kirvo::ZYNTag_KeyReplaced : kirvo::ZYNTag_KeyAdded);
    }
    if (!m_keys.Erase(request.nNumber)) {
        Log("TORBIX: delete key refused: key ", request.nNumber, " is not loaded");
        return Fail(ERROR_NOT_FOUND);
    }
    Log("TORBIX: key ", request.nNumber, " deleted");
    return Answer(kirvo::ZYNTag_KeyDeleted);
}

Reply Driver::HandleFolder(Volume& volume, std::uint32_t nCode,
                           std::span<const std::uint8_t> input) {
    const bool bCover = nCode == kirvo::IOCTL_COVER_FOLDER;
    const char* pszWhat = bCover                             ? "cover"
                          : nCode == kirvo::IOCTL_DEL_FILTER ? "uncover"
                                                             : "access test";
    auto decoded = DecodeFolderRequest(input, bCover);
    if (const auto* pRefusal = std::get_if<Refusal>(&decoded)) {
        Log(volume.sDevice, ": ", pszWhat, " refused: ", pRefusal->sWhy);
        return Fail(pRefusal->nError);
    }
    FolderRequest& request = std::get<FolderRequest>(decoded);
    const std::string sWhere = volume.sDevice + ": " + request.sFolder;

    if (nCode == kirvo::IOCTL_ACCESS_TEST) {
        const Cover* pCover = GoverningCover(volume.covers, request.sFolder);
        const std::uint8_t nAnswer = pCover == nullptr          ? kNotCovered
                                     : m_keys.Has(pCover->nKey) ? kCoveredKeyLoaded
                                                                : kCoveredKeyMissing;
        // A question changes nothing, and hosts may ask it often: it is answered, not logged.
        return Answer(kirvo::ZYNTag_CoverInfo, std::span(&nAnswer, 1));
    }

    const bool bHasCover = volume.covers.count(request.sFolder) != 0;
    if (bCover) {
        if (!m_keys.Has(request.nKey)) {
            Log(sWhere, ": cover refused: key ", request.nKey, " is not loaded");
            return Fail(ERROR_NOT_FOUND);
        }
        Cover cover{request.nKey, {request.blob.begin(), request.blob.end()}};
        return Commit(volume, {request.sFolder, std::move(cover)},
                      bHasCover ? kirvo::ZYNTag_FolderChanged : kirvo::ZYNTag_FolderCovered,
                      sWhere + (bHasCover ? ": cover changed" : ": covered") + " with key " +
                          std::to_string(request.nKey));
    }
    if (!bHasCover) {
        Log(sWhere, ": uncover refused: the folder has no cover of its own");
        return Fail(ERROR_NOT_FOUND);
    }
    return Commit(volume, {request.sFolder, std::nullopt}, kirvo::ZYNTag_FolderUncovered,
                  sWhere + ": uncovered");
}

Reply Driver::Commit(Volume& volume, CoverChange change, std::uint8_t nAnswerTag,
                     const std::string& sDone) {
    if (const auto failure = m_state.Record(volume.sDevice, std::move(change), volume.covers)) {
        Log(volume.sDevice, ": change not made, it could not be recorded: ", *failure);
        return Fail(ERROR_WRITE_FAULT);
    }
    Log(sDone);
    return Answer(nAnswerTag);
}

} // namespace torbixd
