#include "driver/dispatch.h"

#include "base/log.h"
#include "base/status_codes.h"
#include "driver/requests.h"
#include "driver/side_by_side.h"
#include "driver/tag_reader.h"
#include "protocol/wire.h"

#include <algorithm>
#include <memory>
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

// A key string on its way in: derived off the event loop for the volumes that take keys
// (by volume, none for the others), then put in on the loop. Guarded memory throughout,
// wiped when the addition ends, however it ends.
struct Driver::KeyAddition {
    std::uint32_t nNumber;
    SecureBytes keyString;
    std::vector<std::optional<SecureBytes>> derived;
};

Driver::Driver(std::vector<Volume> volumes) : m_volumes(std::move(volumes)) {}

void Driver::ForgetKeys() {
    DeleteKeys(m_keys.Numbers());
}

const std::string& Driver::DeviceName(std::size_t nDevice) const {
    return nDevice == kControlDevice ? kControlName : m_volumes.at(nDevice).sDevice;
}

Reply Driver::Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                     std::uint32_t nCapacity) {
    const bool bControl = nDevice == kControlDevice;
    if (nCode == kirvo::IOCTL_CONVERSION_PROGRESS && bControl) {
        return ConversionProgress(input, nCapacity);
    }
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

Reply Driver::ConversionProgress(std::span<const std::uint8_t> input, std::uint32_t nCapacity) {
    if (!input.empty()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Reply reply;
    std::uint32_t nCount = 0;
    reply.output.resize(4);
    const auto put = [&reply](std::uint64_t nValue, std::size_t nBytes) {
        for (std::size_t i = 0; i < nBytes; ++i) {
            reply.output.push_back(static_cast<std::uint8_t>(nValue >> (8 * i)));
        }
    };
    for (Volume& volume : m_volumes) {
        std::string sRoot = volume.sMountPoint;
        while (sRoot.size() > 1 && sRoot.back() == '/') {
            sRoot.pop_back();
        }
        for (const ConversionStatus& status : volume.backend->Conversions()) {
            const std::string sPath = (sRoot == "/" ? "" : sRoot) + status.sFolder;
            if (sPath.size() > 0xFFFF) {
                continue;
            }
            put(status.bCover ? 1 : 2, 1);
            put(static_cast<std::uint32_t>(status.phase), 1);
            put(sPath.size(), 2);
            for (const std::uint64_t nValue : {status.nEntriesDone, status.nEntriesTotal,
                                               status.nBytesDone, status.nBytesTotal}) {
                put(nValue, 8);
            }
            reply.output.insert(reply.output.end(), sPath.begin(), sPath.end());
            ++nCount;
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        reply.output[i] = static_cast<std::uint8_t>(nCount >> (8 * i));
    }
    if (reply.output.size() > nCapacity) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return reply;
}

bool Driver::RemoveKeyEverywhere(std::uint32_t nNumber) {
    bool bGone = true;
    for (Volume& volume : m_volumes) {
        bGone = volume.backend->RemoveKey(nNumber) && bGone;
    }
    return bGone;
}

// Takes each key out of every keyring and forgets it; the numbers of those that a keyring
// kept stay loaded, so that a later delete tries again, and are returned.
std::vector<std::uint32_t> Driver::DeleteKeys(const std::vector<std::uint32_t>& numbers) {
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t nNumber : numbers) {
        if (RemoveKeyEverywhere(nNumber)) {
            m_keys.Erase(nNumber);
            m_partialKeys.erase(nNumber);
        } else {
            m_partialKeys.insert(nNumber);
            kept.push_back(nNumber);
        }
    }
    return kept;
}

Reply Driver::HandleKey(std::uint32_t nCode, std::span<const std::uint8_t> input) {
    const bool bAll = nCode == kirvo::IOCTL_DELETE_ALL_KEYS;
    const bool bAdd = nCode == kirvo::IOCTL_ADD_KEY;
    const char* pszWhat = bAll ? "delete all keys" : bAdd ? "add key" : "delete key";
    Result<KeyRequest> decoded = KeyRequest{};
    if (!bAll) {
        decoded = DecodeKeyRequest(input, bAdd);
    } else if (!ParseMessage(input)) {
        decoded = Refusal{ERROR_INVALID_DATA, "request is not a well-formed tag message"};
    }
    if (!decoded) {
        Log("TORBIX: ", pszWhat, " refused: ", decoded.error().sWhy);
        return Fail(decoded.error().nError);
    }
    if (m_nKeyJob != 0) {
        Log("TORBIX: ", pszWhat, " refused: a key is being added");
        return Fail(ERROR_BUSY);
    }
    if (bAll) {
        const std::vector<std::uint32_t> numbers = m_keys.Numbers();
        const std::vector<std::uint32_t> kept = DeleteKeys(numbers);
        if (!kept.empty()) {
            Log("TORBIX: delete all keys refused: ", numbers.size() - kept.size(), " of ",
                numbers.size(), " deleted; ", kept.size(),
                " stay loaded, as a keyring would not give them up: a later delete tries again");
            return Fail(ERROR_GEN_FAILURE);
        }
        Log("TORBIX: all keys deleted (", numbers.size(), ")");
        return Reply{};
    }
    const KeyRequest& request = *decoded;
    if (bAdd) {
        // The key already held, in every keyring: nothing would change, so nothing is
        // derived, copied or logged. The comparison takes the same time wherever the
        // bytes differ.
        if (m_keys.Has(request.nNumber) && m_partialKeys.count(request.nNumber) == 0 &&
            m_keys.Get(request.nNumber).SameAs(request.key)) {
            return Answer(kirvo::ZYNTag_KeyReplaced);
        }
        return AddKey(request.nNumber, request.key);
    }
    if (!m_keys.Has(request.nNumber)) {
        Log("TORBIX: delete key refused: key ", request.nNumber, " is not loaded");
        return Fail(ERROR_NOT_FOUND);
    }
    if (!DeleteKeys({request.nNumber}).empty()) {
        Log("TORBIX: delete key refused: key ", request.nNumber,
            " stays loaded, as a keyring would not give it up: a later delete tries again");
        return Fail(ERROR_GEN_FAILURE);
    }
    Log("TORBIX: key ", request.nNumber, " deleted");
    return Answer(kirvo::ZYNTag_KeyDeleted);
}

// The derivations run on a worker; the kernel calls and the model's change wait for the
// event loop (PutKey), so that no request ever sees a key half added.
Reply Driver::AddKey(std::uint32_t nNumber, std::span<const std::uint8_t> key) {
    auto pAddition = std::make_shared<KeyAddition>(KeyAddition{nNumber, SecureBytes(key), {}});
    if (!pAddition->keyString.Valid()) {
        Log("TORBIX: add key refused: no locked memory for key ", nNumber);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::vector<const VolumeBackend*> deriving;
    for (const Volume& volume : m_volumes) {
        deriving.push_back(volume.backend->TakesKeys() ? volume.backend.get() : nullptr);
    }
    const auto nDerivations = std::count_if(deriving.begin(), deriving.end(),
                                            [](const VolumeBackend* pBackend) { return pBackend; });
    if (nDerivations == 0) {
        return Conclude(kControlName, "add key", PutKey(*pAddition));
    }
    // Side by side, as many at once as there are cores and as memory holds: the same
    // derivations, each of one volume, in the same order of answers.
    std::size_t nBytesEach = 0;
    for (const VolumeBackend* pBackend : deriving) {
        nBytesEach = std::max(nBytesEach, pBackend != nullptr ? pBackend->DerivationBytes() : 0);
    }
    const std::size_t nAtOnce = PiecesAtOnce(static_cast<std::size_t>(nDerivations), nBytesEach);
    Reply reply;
    reply.nPending =
        m_jobs.Start([pAddition, deriving = std::move(deriving), nAtOnce]() -> Finished {
            std::vector<std::optional<Result<SecureBytes>>> results(deriving.size());
            RunSideBySide(deriving.size(), nAtOnce, [&](std::size_t n) {
                if (deriving[n] != nullptr) {
                    results[n].emplace(
                        deriving[n]->DeriveKey(pAddition->nNumber, pAddition->keyString));
                }
            });
            for (auto& result : results) {
                if (result && !*result) {
                    return Refusal{result->error().nError,
                                   result->error().sWhy + "; the keys are as they were"};
                }
                pAddition->derived.push_back(result ? std::optional(std::move(**result))
                                                    : std::nullopt);
            }
            return Done{}; // the answer is PutKey's
        });
    m_nKeyJob = reply.nPending;
    m_pending[reply.nPending] = {kControlName,
                                 "add key",
                                 [this, pAddition](const Finished& derived) -> Finished {
                                     m_nKeyJob = 0;
                                     if (!derived) {
                                         return derived;
                                     }
                                     return PutKey(*pAddition);
                                 },
                                 {}};
    Log("TORBIX: add key begun, key ", nNumber, " is derived for ", nDerivations,
        nDerivations == 1 ? " volume" : " volumes", ", ", nAtOnce, " at a time");
    return reply;
}

// Puts the derived key into every volume that takes keys, and keeps the key string. A
// number that a keyring keeps a key of stays loaded, whatever else fails.
Finished Driver::PutKey(KeyAddition& addition) {
    const std::uint32_t nNumber = addition.nNumber;
    const std::string sKey = "key " + std::to_string(nNumber);
    const bool bHad = m_keys.Has(nNumber);
    const bool bSame = bHad && m_keys.Get(nNumber).SameAs(addition.keyString.Bytes());
    // Other bytes under the number: the old key's folders lock.
    if (bHad && !bSame && !DeleteKeys({nNumber}).empty()) {
        return Refusal{ERROR_GEN_FAILURE,
                       "the old " + sKey +
                           " stays loaded, as a keyring would not give it up: a later delete "
                           "tries again"};
    }
    for (std::size_t n = 0; n < m_volumes.size(); ++n) {
        if (!m_volumes[n].backend->TakesKeys()) {
            continue;
        }
        const auto added = m_volumes[n].backend->AddKey(nNumber, *addition.derived[n]);
        if (!added) {
            const Refusal& refusal = added.error();
            if (RemoveKeyEverywhere(nNumber)) {
                m_keys.Erase(nNumber);
                m_partialKeys.erase(nNumber);
                return Refusal{refusal.nError, refusal.sWhy + "; " + sKey + " is not loaded"};
            }
            m_keys.Put(nNumber, std::move(addition.keyString));
            m_partialKeys.insert(nNumber);
            return Refusal{refusal.nError, refusal.sWhy + "; " + sKey +
                                               " stays loaded, as a keyring would not give it "
                                               "up: a later delete tries again"};
        }
    }
    m_keys.Put(nNumber, std::move(addition.keyString));
    m_partialKeys.erase(nNumber);
    return Done{bHad ? kirvo::ZYNTag_KeyReplaced : kirvo::ZYNTag_KeyAdded,
                sKey + (!bHad   ? " added"
                        : bSame ? " replaced"
                                : " replaced with another key")};
}

Reply Driver::HandleFolder(Volume& volume, std::uint32_t nCode,
                           std::span<const std::uint8_t> input) {
    const bool bCover = nCode == kirvo::IOCTL_COVER_FOLDER;
    const char* pszWhat = bCover                             ? "cover"
                          : nCode == kirvo::IOCTL_DEL_FILTER ? "uncover"
                                                             : "access test";
    auto decoded = DecodeFolderRequest(input, bCover);
    if (!decoded) {
        Log(volume.sDevice, ": ", pszWhat, " refused: ", decoded.error().sWhy);
        return Fail(decoded.error().nError);
    }
    const FolderRequest& request = *decoded;
    const std::string sWhere = volume.sDevice + ": " + request.sFolder;

    if (nCode == kirvo::IOCTL_ACCESS_TEST) {
        auto answer = volume.backend->AccessTest(request.sFolder, m_keys);
        if (!answer) {
            Log(sWhere, ": access test refused: ", answer.error().sWhy);
            return Fail(answer.error().nError);
        }
        // A question changes nothing, and hosts may ask it often: it is answered, not logged.
        const std::uint8_t nAnswer = *answer;
        return Answer(kirvo::ZYNTag_CoverInfo, std::span(&nAnswer, 1));
    }
    FolderOutcome outcome =
        bCover ? volume.backend->Cover(request, m_keys) : volume.backend->Uncover(request);
    if (!outcome) {
        return Conclude(sWhere, pszWhat, outcome.error());
    }
    if (auto* pDeferred = std::get_if<Deferred>(&*outcome)) {
        Reply reply;
        reply.nPending = m_jobs.Start(std::move(pDeferred->work));
        m_pending[reply.nPending] = {
            sWhere,
            pszWhat,
            [finished = std::move(pDeferred->finished)](const Finished& converted) -> Finished {
                if (finished) {
                    finished(converted);
                }
                return converted;
            },
            {}};
        Log(sWhere, ": ", pszWhat, " begun, the folder's files are converted in place");
        return reply;
    }
    return Conclude(sWhere, pszWhat, std::get<Done>(*outcome));
}

Reply Driver::Conclude(const std::string& sWhere, const char* pszWhat, const Finished& outcome) {
    if (!outcome) {
        Log(sWhere, ": ", pszWhat, " refused: ", outcome.error().sWhy);
        return Fail(outcome.error().nError);
    }
    const Done& done = *outcome;
    Log(sWhere, ": ", done.sWhat);
    return Answer(done.nAnswerTag);
}

std::vector<std::uint64_t> Driver::TakeFinished() {
    std::vector<std::uint64_t> jobs;
    for (auto& [nJob, outcome] : m_jobs.TakeFinished()) {
        m_pending.at(nJob).outcome = std::move(outcome);
        jobs.push_back(nJob);
    }
    return jobs;
}

Reply Driver::Finish(std::uint64_t nJob) {
    const auto found = m_pending.find(nJob);
    Pending& pending = found->second;
    Reply reply = Conclude(pending.sWhere, pending.pszWhat, pending.finish(*pending.outcome));
    m_pending.erase(found);
    return reply;
}

} // namespace torbixd
