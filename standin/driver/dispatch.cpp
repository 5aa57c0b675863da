/*
 * Takes each client request from its code to a reply. Handle resets the reason for refusal,
 * Dispatch checks code, device and output size against a table and calls the handler, and Remember
 * keeps a refusal for Explain. Slow work, such as key derivation or a conversion, goes to m_jobs
 * and is answered later: the reply carries a job number, TakeFinished collects the outcome, and
 * Finish makes the final reply. Keys and pending requests are changed on the event loop only;
 * workers fill just the KeyAddition they were given.
 */
#include "driver/dispatch.h"

#include "base/log.h"
#include "base/processes.h"
#include "driver/requests.h"
#include "driver/side_by_side.h"
#include "protocol/explanation.h"
#include "protocol/progress_record.h"
#include "protocol/status_codes.h"
#include "protocol/tag_codec.h"
#include "protocol/wire.h"

#include <algorithm>
#include <memory>
#include <variant>

namespace torbixd {
namespace {

const std::string kControlName = kirvo::kControlDeviceName;

// Used alone, without Refuse, it leaves m_said unset, and Remember then keeps the status with an
// empty reason.
Reply Fail(std::uint32_t nStatus) {
    return Reply{nStatus, {}};
}

Reply Answer(std::uint8_t nTag, std::span<const std::uint8_t> value = {}) {
    Reply reply;
    kirvo::AppendElement(reply.output, nTag, value);
    return reply;
}

// The device a request is served on.
enum class Served {
    Control, // TORBIX; a volume's device says it belongs there
    Volume,  // a volume's device; TORBIX says it belongs there
    Own,     // torbixd's own, on TORBIX; a volume's device does not know it
};

// A folder below a volume's root as the client names it.
std::string AbsolutePath(const Volume& volume, const std::string& sFolder) {
    std::string sRoot = volume.sMountPoint;
    while (sRoot.size() > 1 && sRoot.back() == '/') {
        sRoot.pop_back();
    }
    return (sRoot == "/" ? "" : sRoot) + sFolder;
}

// How long a key check's derivation waits for the add-key that may follow it.
constexpr auto kCheckKept = std::chrono::seconds(10);

// How many processes a refusal is kept for: the oldest is forgotten first.
constexpr std::size_t kRefusalsKept = 256;

std::string Hex(std::uint32_t nCode) {
    // Two characters for "0x", eight digits and the terminator make 11, enough for any 32-bit
    // code.
    char szCode[11];
    std::snprintf(szCode, sizeof szCode, "0x%08X", nCode);
    return szCode;
}

} // namespace

// One row of the request table: where a code is served, how much output it needs and who handles
// it. Dispatch checks the first two before the handler runs, so handlers need not repeat them.
struct Driver::RequestKind {
    std::uint32_t nCode;
    Served served;
    // The most output any answer needs: refused up front when the client offers less, so
    // that nothing is done that the client could not be told about.
    std::uint32_t nOutputNeeded;
    // Gets its own row, so that one handler can serve several codes and tell them apart by nCode.
    Reply (Driver::*pHandler)(const RequestKind&, const Call&);
    const char* pszName; // as the log says it
};

// The result points into a static table and stays valid for the life of the process; an unknown
// code gives null, which Dispatch must test before it reads the row.
const Driver::RequestKind* Driver::FindRequest(std::uint32_t nCode) {
    // An answer tag with no value.
    constexpr std::uint32_t kTag = kirvo::kElementHeaderBytes;
    static constexpr RequestKind kRequests[] = {
        {kirvo::IOCTL_ADD_KEY, Served::Control, kTag, &Driver::HandleKey, "add key"},
        {kirvo::IOCTL_DEL_KEY, Served::Control, kTag, &Driver::HandleKey, "delete key"},
        // Answered with nothing at all.
        {kirvo::IOCTL_DELETE_ALL_KEYS, Served::Control, 0, &Driver::HandleKey, "delete all keys"},
        {kirvo::IOCTL_COVER_FOLDER, Served::Volume, kTag, &Driver::HandleFolder, "cover"},
        {kirvo::IOCTL_DEL_FILTER, Served::Volume, kTag, &Driver::HandleFolder, "uncover"},
        // The tag and the answer's byte.
        {kirvo::IOCTL_ACCESS_TEST, Served::Volume, kTag + 1, &Driver::HandleFolder, "access test"},
        // Answers of any length: each is refused once made if it does not fit.
        {kirvo::IOCTL_CONVERSION_PROGRESS, Served::Own, 0, &Driver::ConversionProgress,
         "conversion progress"},
        {kirvo::IOCTL_EXPLAIN, Served::Own, 0, &Driver::Explain, "explain"},
        {kirvo::IOCTL_KEY_CHECK, Served::Own, kirvo::kKeyCheckBytes, &Driver::CheckKey,
         "key check"},
    };
    const auto* pFound =
        std::find_if(std::begin(kRequests), std::end(kRequests),
                     [nCode](const RequestKind& kind) { return kind.nCode == nCode; });
    return pFound == std::end(kRequests) ? nullptr : pFound;
}

// A key string on its way in: derived off the event loop for the volumes that take keys
// (by volume, none for the others), then put in on the loop. Guarded memory throughout,
// wiped when the addition ends, however it ends.
struct Driver::KeyAddition {
    std::uint32_t nNumber;
    uid_t nClient;
    // PutKey moves it into m_keys, so an addition can be put in only once.
    SecureBytes keyString;
    // Indexed like m_volumes, as is fits. A volume without keys still takes a slot, or the later
    // ones would be matched with the wrong back end.
    std::vector<std::optional<SecureBytes>> derived;
    std::vector<VolumeBackend::KeyFit> fits; // by volume, empty for those without keys
};

Driver::Driver(std::vector<Volume> volumes) : m_volumes(std::move(volumes)) {}

// What DeleteKeys could not remove is not reported here; a key that a keyring kept stays in
// m_partialKeys.
void Driver::ForgetKeys() {
    DeleteKeys(KnownNumbers());
}

// Also true for a number without a key string in m_keys: one that a back end took back at start,
// or one whose removal waits for open files. This is what lets a delete reach those.
bool Driver::Known(std::uint32_t nNumber) const {
    return m_keys.Has(nNumber) ||
           std::any_of(m_volumes.begin(), m_volumes.end(), [nNumber](const Volume& volume) {
               return volume.backend->KeyOf(nNumber) != kirvo::KeyState::NotLoaded;
           });
}

// The numbers of m_keys and of every back end, each once and in order, so that deleting all keys
// also reaches those held by a keyring alone.
std::vector<std::uint32_t> Driver::KnownNumbers() const {
    std::vector<std::uint32_t> numbers = m_keys.Numbers();
    for (const Volume& volume : m_volumes) {
        for (const std::uint32_t nNumber : volume.backend->KeyNumbers()) {
            if (std::find(numbers.begin(), numbers.end(), nNumber) == numbers.end()) {
                numbers.push_back(nNumber);
            }
        }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The processes that keep keys being removed readable, in words: those of nClient (every
// one for root), the others only counted.
std::string Driver::BusyFiles(uid_t nClient) const {
    std::string sFiles;
    std::size_t nHolders = 0;
    std::size_t nOthers = 0;
    for (const Volume& volume : m_volumes) {
        for (const kirvo::FileHolder& holder : volume.backend->Holders()) {
            if (!ShownTo(std::to_string(holder.nPid), nClient)) {
                ++nOthers;
            } else if (++nHolders <= 5) {
                // Only the first five holders are named, but all are counted: with seven, five are
                // listed and " and 2 more" follows.
                sFiles += (sFiles.empty() ? "" : ", ") + std::string("pid ") +
                          std::to_string(holder.nPid) + " (" + holder.sCommand + ") holds " +
                          holder.sPath;
            }
        }
    }
    if (nHolders > 5) {
        sFiles += " and " + std::to_string(nHolders - 5) + " more";
    }
    if (nOthers != 0) {
        sFiles += (sFiles.empty() ? "" : ", and ") + OtherUsersProcesses(nOthers);
    }
    // With no holder found, neither named nor counted, the refusal still needs a reason to give.
    return sFiles.empty() ? "files opened before are still open" : sFiles;
}

// The one way to refuse with a reason: the same words go to the log and into m_said, from where
// Remember keeps them for a later Explain by the same process.
Reply Driver::Refuse(const std::string& sWhere, const std::string& sFolder, const char* pszWhat,
                     const Refusal& refusal) {
    Log(sWhere, ": ", pszWhat, " refused: ", refusal.sWhy);
    m_said = {refusal.sWhy, sFolder};
    return Fail(refusal.nError);
}

// Keeps the last refusal of each process. A pending reply is passed over because its result is not
// known yet; Finish calls this again with the final one.
void Driver::Remember(const Peer& peer, const Reply& reply) {
    if (reply.nStatus == kirvo::status::ERROR_SUCCESS || reply.nPending != 0) {
        return;
    }
    // A process that already has an entry overwrites it, so room is made only for a new one. The
    // lowest nOrder is the oldest refusal, as m_nRefusals only counts up.
    if (m_refusals.size() >= kRefusalsKept && m_refusals.count(peer.nPid) == 0) {
        m_refusals.erase(std::min_element(
            m_refusals.begin(), m_refusals.end(),
            [](const auto& a, const auto& b) { return a.second.nOrder < b.second.nOrder; }));
    }
    auto [sWhy, sFolder] = m_said.value_or(std::pair<std::string, std::string>());
    m_refusals[peer.nPid] = {peer.nUid, ++m_nRefusals, reply.nStatus, std::move(sWhy),
                             std::move(sFolder)};
}

// Any index but kControlDevice must be that of a volume: at() throws for one out of range.
const std::string& Driver::DeviceName(std::size_t nDevice) const {
    return nDevice == kControlDevice ? kControlName : m_volumes.at(nDevice).sDevice;
}

Reply Driver::Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                     std::uint32_t nCapacity, const Peer& peer, const std::string& sView) {
    // Files closed since a key's removal was left incomplete let it finish now; a delete
    // finishes it itself, and is answered that it did.
    if (nCode != kirvo::IOCTL_DEL_KEY && nCode != kirvo::IOCTL_DELETE_ALL_KEYS) {
        for (Volume& volume : m_volumes) {
            volume.backend->RetryRemovals();
        }
    }
    // Cleared before every request, or a refusal without words of its own would be remembered with
    // an earlier request's reason.
    m_said.reset();
    Reply reply = Dispatch(nDevice, nCode, input, nCapacity, peer, sView);
    Remember(peer, reply);
    return reply;
}

// Checks in a fixed order: a known code, then the right device, then enough room for the answer.
// Only then is the handler called, so a request refused here has not reached it and has changed
// nothing.
Reply Driver::Dispatch(std::size_t nDevice, std::uint32_t nCode,
                       std::span<const std::uint8_t> input, std::uint32_t nCapacity,
                       const Peer& peer, const std::string& sView) {
    // Said as the log says it: the peer is told the same.
    const auto refuse = [this, nDevice](std::uint32_t nStatus, const std::string& sWhy) {
        Log(DeviceName(nDevice), ": ", sWhy);
        m_said = {sWhy, ""};
        return Fail(nStatus);
    };
    const RequestKind* pKind = FindRequest(nCode);
    const bool bControl = nDevice == kControlDevice;
    // True when the kind of code and the kind of device agree. A volume code on a volume device
    // gives true != false, and a control code on the control device false != true; a volume code
    // on the control device gives true != true, so it is refused.
    const bool bHere = pKind != nullptr && (pKind->served == Served::Volume) != bControl;
    // An Own code on a volume's device gets the same answer as an unknown one, while the other
    // mismatches below are told where they belong.
    if (pKind == nullptr || (!bHere && pKind->served == Served::Own)) {
        return refuse(kirvo::status::ERROR_INVALID_FUNCTION,
                      "unknown code " + Hex(nCode) + " refused");
    }
    if (!bHere) {
        return refuse(kirvo::status::ERROR_INVALID_FUNCTION,
                      "code " + Hex(nCode) + " belongs to " +
                          (bControl ? "a volume device" : "the control device") + ", refused");
    }
    if (nCapacity < pKind->nOutputNeeded) {
        return refuse(kirvo::status::ERROR_INSUFFICIENT_BUFFER,
                      "code " + Hex(nCode) + " offers " + std::to_string(nCapacity) +
                          " output bytes, too few for the answer");
    }
    return (this->*pKind->pHandler)(*pKind, {nDevice, input, nCapacity, peer, sView});
}

// ConversionProgress sends a phase as its bare number, so the two enums must agree. A phase added
// or moved in one has to be matched in the other.
static_assert(static_cast<int>(Phase::Flushing) ==
                  static_cast<int>(kirvo::ConversionPhase::Flushing) &&
              static_cast<int>(Phase::Cancelled) ==
                  static_cast<int>(kirvo::ConversionPhase::Cancelled));

// Lists the conversions of all volumes in one answer. Folders are told from a volume's root by the
// back end, so the mount point is put before each, joined as in AbsolutePath.
Reply Driver::ConversionProgress(const RequestKind&, const Call& call) {
    if (!call.input.empty()) {
        return Fail(kirvo::status::ERROR_INVALID_PARAMETER);
    }
    std::vector<kirvo::ConversionProgress> running;
    for (Volume& volume : m_volumes) {
        std::string sRoot = volume.sMountPoint;
        while (sRoot.size() > 1 && sRoot.back() == '/') {
            sRoot.pop_back();
        }
        for (const ConversionStatus& status : volume.backend->Conversions()) {
            running.push_back({status.bCover ? kirvo::ConversionOperation::Cover
                                             : kirvo::ConversionOperation::Uncover,
                               static_cast<std::uint8_t>(status.phase),
                               (sRoot == "/" ? "" : sRoot) + status.sFolder, status.nEntriesDone,
                               status.nEntriesTotal, status.nBytesDone, status.nBytesTotal});
        }
    }
    Reply reply;
    reply.output = kirvo::EncodeConversionProgress(running);
    // The length depends on how many conversions there are and on their paths, so it can be
    // compared with the client's room only once encoded.
    if (reply.output.size() > call.nCapacity) {
        return Fail(kirvo::status::ERROR_INSUFFICIENT_BUFFER);
    }
    return reply;
}

// Gathers what a client may ask after a refusal: its own last refusal, the volume that serves the
// folder given as input, the state of key 1 and the processes holding files. It changes no key,
// and the refusal stays kept, so asking again gives it again.
Reply Driver::Explain(const RequestKind&, const Call& call) {
    kirvo::Explanation explanation;
    // The user must match as well as the process number: the system reuses numbers, and another
    // user's process must not be told the refusal of an earlier one.
    if (const auto found = m_refusals.find(call.peer.nPid);
        found != m_refusals.end() && found->second.nUid == call.peer.nUid) {
        explanation.nLastRefusal = found->second.nCode;
        explanation.sLastWhy = found->second.sWhy;
        explanation.sLastFolder = found->second.sFolder;
    }
    // The volume whose mount point is the longest that holds the folder.
    const std::string sFolder(call.input.begin(), call.input.end());
    const Volume* pServing = nullptr;
    for (const Volume& volume : m_volumes) {
        const std::string& sRoot = volume.sMountPoint;
        // rfind from position 0 tests for a prefix. The slash added to the folder lets "/mnt/data"
        // match a mount point written "/mnt/data/". Of several matches the longest wins, so a
        // volume mounted inside another is found before the outer one.
        if ((sFolder + "/").rfind(sRoot, 0) == 0 &&
            (pServing == nullptr || sRoot.size() > pServing->sMountPoint.size())) {
            pServing = &volume;
        }
    }
    if (pServing != nullptr) {
        const VolumeBackend& backend = *pServing->backend;
        explanation.volume = kirvo::VolumeService{backend.Name(), backend.Encrypts(),
                                                  backend.Cipher(), backend.WritesAnew()};
    }
    // Starts from the key string held here and rises to the highest state that any volume reports,
    // so the result rests on the order of KeyState's enumerators.
    explanation.key1 = m_keys.Has(1) ? kirvo::KeyState::Loaded : kirvo::KeyState::NotLoaded;
    for (const Volume& volume : m_volumes) {
        explanation.key1 = std::max(explanation.key1, volume.backend->KeyOf(1));
        // A client learns of its own processes alone; root of every one.
        for (kirvo::FileHolder& holder : volume.backend->Holders()) {
            if (ShownTo(std::to_string(holder.nPid), call.peer.nUid)) {
                explanation.holders.push_back(std::move(holder));
            }
        }
    }
    Reply reply;
    reply.output = kirvo::EncodeExplanation(explanation);
    if (reply.output.size() > call.nCapacity) {
        return Fail(kirvo::status::ERROR_INSUFFICIENT_BUFFER);
    }
    return reply;
}

// The worst of the volumes' removals.
VolumeBackend::Removal Driver::RemoveKeyEverywhere(std::uint32_t nNumber) {
    // The maximum gives the worst result only while Removal's enumerators run from Gone up to
    // Kept. All volumes are asked, even after one has kept the key, so that it leaves as many
    // keyrings as it can.
    auto removal = VolumeBackend::Removal::Gone;
    for (Volume& volume : m_volumes) {
        removal = std::max(removal, volume.backend->RemoveKey(nNumber));
    }
    return removal;
}

// Takes each key out of every keyring. A key out of every keyring is forgotten; one whose
// files are still open is no longer loaded but is still being removed, and one that a
// keyring kept stays loaded: a later delete tries both again.
Driver::Kept Driver::DeleteKeys(const std::vector<std::uint32_t>& numbers) {
    Kept kept;
    for (const std::uint32_t nNumber : numbers) {
        switch (RemoveKeyEverywhere(nNumber)) {
        case VolumeBackend::Removal::Gone:
            m_keys.Erase(nNumber);
            m_partialKeys.erase(nNumber);
            break;
        case VolumeBackend::Removal::FilesBusy:
            // The string goes although files still hold the key; from here on Known finds the
            // number only through the back ends.
            m_keys.Erase(nNumber);
            m_partialKeys.erase(nNumber);
            kept.busy.push_back(nNumber);
            break;
        case VolumeBackend::Removal::Kept:
            // A string held in m_keys stays, and the mark keeps a later add of the same key from
            // taking the short cut in HandleKey, so the key is put into the keyrings again.
            m_partialKeys.insert(nNumber);
            kept.kept.push_back(nNumber);
            break;
        }
    }
    return kept;
}

// Serves add, delete and delete-all, told apart by the row's code. A malformed request is refused
// first, then any command while another key is being added; only after that is state changed.
Reply Driver::HandleKey(const RequestKind& kind, const Call& call) {
    const bool bAll = kind.nCode == kirvo::IOCTL_DELETE_ALL_KEYS;
    const bool bAdd = kind.nCode == kirvo::IOCTL_ADD_KEY;
    const char* pszWhat = kind.pszName;
    Result<KeyRequest> decoded = KeyRequest{};
    // Deleting all keys takes no number or key, so its input is only checked for form and decoded
    // stays an empty request.
    if (!bAll) {
        decoded = DecodeKeyRequest(call.input, bAdd);
    } else if (!kirvo::ParseMessage(call.input)) {
        decoded =
            Refusal{kirvo::status::ERROR_INVALID_DATA, "request is not a well-formed tag message"};
    }
    if (!decoded) {
        return Refuse(kControlName, "", pszWhat, decoded.error());
    }
    // Set from the start of an addition until its derivation is finished. A delete in between
    // would be undone when the derived key is put in, so deletes are refused as well as adds.
    if (m_nKeyJob != 0) {
        return Refuse(kControlName, "", pszWhat,
                      {kirvo::status::ERROR_BUSY, "a key is being added"});
    }
    // A key check's derivation serves the add-key of the same key by the same process
    // alone; any other key command forgets it.
    std::shared_ptr<KeyAddition> pChecked;
    if (m_checked && bAdd && m_checked->peer.nPid == call.peer.nPid &&
        m_checked->peer.nUid == call.peer.nUid &&
        m_checked->pAddition->nNumber == decoded->nNumber &&
        m_checked->pAddition->keyString.SameAs(decoded->key)) {
        // Shares ownership before m_checked is reset below, which would otherwise free the
        // derivation.
        pChecked = m_checked->pAddition;
    }
    m_checked.reset();
    if (bAll) {
        // Counted before the deletion, so that the messages can say how many of how many are left,
        // as in "1 of 3".
        const std::vector<std::uint32_t> numbers = KnownNumbers();
        const Kept kept = DeleteKeys(numbers);
        // Kept keys are reported before busy ones: when both occur, the client hears only of the
        // kept, which are still loaded.
        if (!kept.kept.empty()) {
            return Refuse(kControlName, "", pszWhat,
                          {kirvo::status::ERROR_GEN_FAILURE,
                           std::to_string(kept.kept.size()) + " of " +
                               std::to_string(numbers.size()) +
                               " keys stay loaded, as a keyring would not give them up: a "
                               "later delete tries again"});
        }
        if (!kept.busy.empty()) {
            return Refuse(
                kControlName, "", pszWhat,
                {kirvo::status::ERROR_BUSY,
                 std::to_string(kept.busy.size()) + " of " + std::to_string(numbers.size()) +
                     " keys are not wholly out: files held open below "
                     "their covers keep them readable (" +
                     BusyFiles(call.peer.nUid) + "); delete them again once those are closed"});
        }
        Log(kControlName, ": all keys deleted (", numbers.size(), ")");
        // No output, not even a tag, to match the 0 bytes this code asks for in the table.
        return Reply{};
    }
    const KeyRequest& request = *decoded;
    if (bAdd) {
        // The key already held, in every keyring: nothing is derived, copied or logged,
        // only covers that lost their hold on it are opened again. The comparison takes
        // the same time wherever the bytes differ.
        if (m_keys.Has(request.nNumber) && m_partialKeys.count(request.nNumber) == 0 &&
            m_keys.Get(request.nNumber).SameAs(request.key)) {
            for (Volume& volume : m_volumes) {
                volume.backend->ReopenCovers(request.nNumber);
            }
            return Answer(kirvo::ZYNTag_KeyReplaced);
        }
        // The key check has already derived the key and found its fits, so it goes in at once,
        // without a job or a pending reply.
        if (pChecked) {
            return Conclude(kControlName, "", pszWhat, PutKey(*pChecked));
        }
        return AddKey(request.nNumber, request.key, pszWhat, call.peer);
    }
    const std::string sKey = "key " + std::to_string(request.nNumber);
    // Asks Known and not m_keys, so that a key without a string, such as one left busy by an
    // earlier delete, can be deleted again.
    if (!Known(request.nNumber)) {
        return Refuse(kControlName, "", pszWhat,
                      {kirvo::status::ERROR_NOT_FOUND, sKey + " is not loaded"});
    }
    const Kept kept = DeleteKeys({request.nNumber});
    if (!kept.kept.empty()) {
        return Refuse(kControlName, "", pszWhat,
                      {kirvo::status::ERROR_GEN_FAILURE,
                       sKey + " stays loaded, as a keyring would not give it "
                              "up: a later delete tries again"});
    }
    if (!kept.busy.empty()) {
        return Refuse(kControlName, "", pszWhat,
                      {kirvo::status::ERROR_BUSY,
                       sKey +
                           " is not wholly out: files held open below its covers "
                           "keep them readable (" +
                           BusyFiles(call.peer.nUid) + "); delete it again once those are closed"});
    }
    Log(kControlName, ": key ", request.nNumber, " deleted");
    return Answer(kirvo::ZYNTag_KeyDeleted);
}

// Starts deriving the key for each volume that takes keys and returns the job's number. It returns
// 0 when there is none, with nothing started and sBegun untouched, and the caller must then
// conclude at once. Until the job has finished, pAddition belongs to the worker.
std::uint64_t Driver::Derive(const std::shared_ptr<KeyAddition>& pAddition, bool bAll,
                             std::string& sBegun) {
    std::vector<const VolumeBackend*> deriving;
    std::vector<VolumeBackend::FitWork> fitting;
    for (const Volume& volume : m_volumes) {
        const bool bTakes = volume.backend->TakesKeys();
        // Null marks a volume without keys and keeps the index in step with m_volumes.
        deriving.push_back(bTakes ? volume.backend.get() : nullptr);
        // FitKey is called here on the event loop, but the work it returns runs later on the
        // worker, once the key has been derived.
        fitting.push_back(bTakes ? volume.backend->FitKey(pAddition->nNumber, bAll)
                                 : VolumeBackend::FitWork());
    }
    const auto nDerivations = std::count_if(deriving.begin(), deriving.end(),
                                            [](const VolumeBackend* pBackend) { return pBackend; });
    if (nDerivations == 0) {
        // Gives every volume an empty slot, as a finished job would, since later steps index both
        // vectors by volume.
        pAddition->derived.resize(m_volumes.size());
        pAddition->fits.resize(m_volumes.size());
        return 0;
    }
    // Side by side, as many at once as there are cores and as memory holds: the same
    // derivations, each of one volume, in the same order of answers.
    std::size_t nBytesEach = 0;
    for (const VolumeBackend* pBackend : deriving) {
        // The largest need stands for each derivation: with 64 and 16 MiB, both count as 64. The
        // estimate may run fewer at once than would fit, but not more.
        nBytesEach = std::max(nBytesEach, pBackend != nullptr ? pBackend->DerivationBytes() : 0);
    }
    const std::size_t nAtOnce = PiecesAtOnce(static_cast<std::size_t>(nDerivations), nBytesEach);
    sBegun = "key " + std::to_string(pAddition->nNumber) + " is derived for " +
             std::to_string(nDerivations) + (nDerivations == 1 ? " volume" : " volumes") + ", " +
             std::to_string(nAtOnce) + " at a time";
    return m_jobs.Start([pAddition, deriving = std::move(deriving), fitting = std::move(fitting),
                         nAtOnce]() -> Finished {
        std::vector<std::optional<Result<SecureBytes>>> results(deriving.size());
        std::vector<std::optional<Result<VolumeBackend::KeyFit>>> fits(deriving.size());
        // Each piece writes only its own slot n, so the two vectors need no lock.
        RunSideBySide(deriving.size(), nAtOnce, [&](std::size_t n) {
            if (deriving[n] == nullptr) {
                return;
            }
            results[n].emplace(deriving[n]->DeriveKey(pAddition->nNumber, pAddition->keyString));
            // A volume whose derivation failed has no key to fit; its slot in fits stays empty and
            // the error is picked up below.
            if (*results[n]) {
                fits[n].emplace(fitting[n](**results[n]));
            }
        });
        // Looks through every result before anything is stored, so one failure leaves pAddition
        // without derived keys. The first refusal in volume order is returned, whichever came
        // first in time.
        for (std::size_t n = 0; n < results.size(); ++n) {
            const auto& result = results[n];
            const Refusal* pRefusal = result && !*result     ? &result->error()
                                      : fits[n] && !*fits[n] ? &fits[n]->error()
                                                             : nullptr;
            if (pRefusal != nullptr) {
                return Refusal{pRefusal->nError, pRefusal->sWhy + "; the keys are as they were"};
            }
        }
        for (std::size_t n = 0; n < results.size(); ++n) {
            // Both vectors start empty, so pushing in volume order puts volume n's key and fit at
            // index n.
            pAddition->derived.push_back(results[n] ? std::optional(std::move(**results[n]))
                                                    : std::nullopt);
            pAddition->fits.push_back(fits[n] ? std::move(**fits[n]) : VolumeBackend::KeyFit{});
        }
        return Done{}; // the answer is the event loop's
    });
}

// The derivations run on a worker; the kernel calls and the model's change wait for the
// event loop (PutKey), so that no request ever sees a key half added.
Reply Driver::AddKey(std::uint32_t nNumber, std::span<const std::uint8_t> key, const char* pszWhat,
                     const Peer& peer) {
    auto pAddition =
        std::make_shared<KeyAddition>(KeyAddition{nNumber, peer.nUid, SecureBytes(key), {}, {}});
    // The copy of the key string has to lie in locked memory; without it the addition stops before
    // any derivation.
    if (!pAddition->keyString.Valid()) {
        return Refuse(kControlName, "", pszWhat,
                      {kirvo::status::ERROR_NOT_ENOUGH_MEMORY,
                       "no locked memory for key " + std::to_string(nNumber)});
    }
    std::string sBegun;
    Reply reply;
    reply.nPending = Derive(pAddition, false, sBegun);
    if (reply.nPending == 0) {
        return Conclude(kControlName, "", pszWhat, PutKey(*pAddition));
    }
    m_nKeyJob = reply.nPending;
    // Entered right after the job starts and on the same thread that collects outcomes, so
    // TakeFinished finds the entry even if the worker is done already.
    m_pending[reply.nPending] = {kControlName,
                                 "",
                                 pszWhat,
                                 peer,
                                 [this, pAddition](const Finished& derived) -> Finished {
                                     // Cleared before the result is looked at, or a failed
                                     // derivation would leave every later key command refused as
                                     // busy.
                                     m_nKeyJob = 0;
                                     if (!derived) {
                                         return derived;
                                     }
                                     return PutKey(*pAddition);
                                 },
                                 {},
                                 {}};
    Log(kControlName, ": ", pszWhat, " begun, ", sBegun);
    return reply;
}

// Compares a derived key with what the back ends hold, for a number whose key string is not known.
// Every volume that has the number must agree and at least one must have it: if two volumes hold
// it and one does not match, the answer is false, and so it is if none holds it.
bool Driver::SameAsTakenBack(const KeyAddition& addition) const {
    bool bAny = false;
    for (std::size_t n = 0; n < m_volumes.size(); ++n) {
        const VolumeBackend& backend = *m_volumes[n].backend;
        if (!backend.TakesKeys() || backend.KeyOf(addition.nNumber) == kirvo::KeyState::NotLoaded) {
            continue;
        }
        if (!addition.derived[n] ||
            !backend.HoldsKey(addition.nNumber, *addition.derived[n], addition.fits[n])) {
            return false;
        }
        bAny = true;
    }
    return bAny;
}

// Turns a finished derivation into the answer of a key check without changing anything. The match
// is judged only for a key that is loaded or taken back; for the other states it keeps its
// default.
kirvo::KeyCheck Driver::Judge(const KeyAddition& addition) const {
    const std::uint32_t nNumber = addition.nNumber;
    kirvo::KeyCheck check;
    const bool bRemoving =
        std::any_of(m_volumes.begin(), m_volumes.end(), [nNumber](const Volume& volume) {
            return volume.backend->KeyOf(nNumber) == kirvo::KeyState::BeingRemoved;
        });
    // The first case that holds wins. A key string held here counts as loaded even if some volume
    // is still removing the number; taken back means that a back end has the key, no string is
    // held and no removal is under way.
    check.held = m_keys.Has(nNumber) ? kirvo::HeldKey::Loaded
                 : bRemoving         ? kirvo::HeldKey::BeingRemoved
                 : Known(nNumber)    ? kirvo::HeldKey::TakenBack
                                     : kirvo::HeldKey::NotLoaded;
    if (check.held == kirvo::HeldKey::Loaded) {
        check.match = m_keys.Get(nNumber).SameAs(addition.keyString.Bytes())
                          ? kirvo::KeyMatch::Same
                          : kirvo::KeyMatch::Other;
    } else if (check.held == kirvo::HeldKey::TakenBack) {
        check.match = SameAsTakenBack(addition) ? kirvo::KeyMatch::Same : kirvo::KeyMatch::Other;
    }
    // Sets, because several volumes may name the same cover: {a, b} from one and {b, c} from
    // another count as three.
    std::set<std::string> covers, opened;
    for (const VolumeBackend::KeyFit& fit : addition.fits) {
        covers.insert(fit.covers.begin(), fit.covers.end());
        opened.insert(fit.opened.begin(), fit.opened.end());
    }
    check.nCovers = static_cast<std::uint32_t>(covers.size());
    check.nOpened = static_cast<std::uint32_t>(opened.size());
    return check;
}

// Nothing changes: the key is derived as an addition would, and what it would open is
// found; the derivation is kept a while for the add-key that may follow.
Reply Driver::CheckKey(const RequestKind& kind, const Call& call) {
    const char* pszWhat = kind.pszName;
    // Decoded as an addition is, since the request carries a number and a key string too.
    auto decoded = DecodeKeyRequest(call.input, true);
    if (!decoded) {
        return Refuse(kControlName, "", pszWhat, decoded.error());
    }
    // One derivation is kept at a time, so the earlier one goes before a new one starts, even if
    // the new check then fails.
    m_checked.reset();
    auto pAddition = std::make_shared<KeyAddition>(
        KeyAddition{decoded->nNumber, call.peer.nUid, SecureBytes(decoded->key), {}, {}});
    if (!pAddition->keyString.Valid()) {
        return Refuse(kControlName, "", pszWhat,
                      {kirvo::status::ERROR_NOT_ENOUGH_MEMORY,
                       "no locked memory for key " + std::to_string(decoded->nNumber)});
    }
    // A question changes nothing: it is answered, not logged, as an access test is.
    const auto answer = [this, pAddition, peer = call.peer]() -> Finished {
        // The time runs from the answer, not from the question, so a slow derivation does not use
        // it up.
        m_checked = Checked{peer, pAddition, std::chrono::steady_clock::now() + kCheckKept};
        // Judge runs when the derivation has ended, so it tells the state of the keys at that
        // moment. Tag 0 is not sent, as Conclude prefers the encoded answer.
        return Done{0, "", kirvo::EncodeKeyCheck(Judge(*pAddition))};
    };
    std::string sBegun;
    Reply reply;
    reply.nPending = Derive(pAddition, true, sBegun);
    if (reply.nPending == 0) {
        return Conclude(kControlName, "", pszWhat, answer());
    }
    // Unlike an addition, a check leaves m_nKeyJob alone, so key commands are still served while
    // it derives.
    m_pending[reply.nPending] = {
        kControlName,
        "",
        pszWhat,
        call.peer,
        [answer](const Finished& derived) -> Finished { return derived ? answer() : derived; },
        {},
        {}};
    return reply;
}

// Has to be called from time to time: HandleKey does not look at until, so a checked key is kept
// as long as it takes for the next call, or the next key command, to drop it.
void Driver::Sweep() {
    if (m_checked && std::chrono::steady_clock::now() >= m_checked->until) {
        m_checked.reset();
    }
}

// Puts the derived key into every volume that takes keys, and keeps the key string. A
// number that a keyring keeps a key of stays loaded, whatever else fails.
Finished Driver::PutKey(KeyAddition& addition) {
    const std::uint32_t nNumber = addition.nNumber;
    const std::string sKey = "key " + std::to_string(nNumber);
    // A key taken back at start has no key string to compare: each volume that holds it
    // tells whether the derived key is the one.
    const bool bHad = Known(nNumber);
    // Noted before anything is changed: the removal and the Put below alter m_keys, and the final
    // message depends on how things stood at first.
    const bool bString = m_keys.Has(nNumber);
    const bool bSame = bString ? m_keys.Get(nNumber).SameAs(addition.keyString.Bytes())
                               : bHad && SameAsTakenBack(addition);
    // Other bytes under the number: the old key's folders lock.
    if (m_keys.Has(nNumber) && !bSame) {
        // If the old key cannot be wholly removed, the addition ends here with the new key in no
        // volume.
        const Kept kept = DeleteKeys({nNumber});
        if (!kept.kept.empty()) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           "the old " + sKey +
                               " stays loaded, as a keyring would not give it up: a later "
                               "delete tries again"};
        }
        if (!kept.busy.empty()) {
            return Refusal{kirvo::status::ERROR_BUSY,
                           "the old " + sKey + " is being removed, as files opened " +
                               "before are still open (" + BusyFiles(addition.nClient) +
                               "): close them and delete it first"};
        }
    }
    for (std::size_t n = 0; n < m_volumes.size(); ++n) {
        if (!m_volumes[n].backend->TakesKeys()) {
            continue;
        }
        // Volumes are filled in order and the first failure ends the addition, so the ones before
        // it already hold the new key and have to be cleared.
        const auto added =
            m_volumes[n].backend->AddKey(nNumber, *addition.derived[n], addition.fits[n]);
        if (!added) {
            const Refusal& refusal = added.error();
            // Takes the key out of all volumes, also those that had it before this addition, so
            // that it is not left in some only. If no keyring keeps it, the number is forgotten
            // here as well.
            if (RemoveKeyEverywhere(nNumber) != VolumeBackend::Removal::Kept) {
                m_keys.Erase(nNumber);
                m_partialKeys.erase(nNumber);
                return Refusal{refusal.nError, refusal.sWhy + "; " + sKey + " is not loaded"};
            }
            // Some keyring still has the key, so its string is kept with the partial mark: a
            // delete can find it, and adding the same key again derives it anew and fills the
            // gaps.
            m_keys.Put(nNumber, std::move(addition.keyString));
            m_partialKeys.insert(nNumber);
            return Refusal{refusal.nError, refusal.sWhy + "; " + sKey +
                                               " stays loaded, as a keyring would not give it "
                                               "up: a later delete tries again"};
        }
    }
    m_keys.Put(nNumber, std::move(addition.keyString));
    // Every volume now has the key, so from here on adding it again takes the short cut in
    // HandleKey.
    m_partialKeys.erase(nNumber);
    // Any number known before is answered as replaced, even with the same key; only the log line
    // tells the cases apart. A same key with a string held gets here when the partial mark is set
    // or a key check's addition no longer finds it whole.
    return Done{bHad ? kirvo::ZYNTag_KeyReplaced : kirvo::ZYNTag_KeyAdded,
                sKey + (!bHad              ? " added"
                        : bSame && bString ? " added again, into the keyrings that lacked it"
                        : bSame ? " loaded again: the key held from before torbixd started"
                                : " replaced with another key")};
}

// Serves cover, uncover and access test on one volume. The back end either answers at once, with a
// result or a refusal, or hands back a Deferred, whose work is started as a job and whose answer
// comes through Finish.
Reply Driver::HandleFolder(const RequestKind& kind, const Call& call) {
    // No check is needed: Dispatch lets volume codes through only on a volume's device, so nDevice
    // is not kControlDevice here.
    Volume& volume = m_volumes[call.nDevice];
    const bool bCover = kind.nCode == kirvo::IOCTL_COVER_FOLDER;
    const char* pszWhat = kind.pszName;
    auto decoded = DecodeFolderRequest(call.input, bCover);
    if (!decoded) {
        return Refuse(volume.sDevice, "", pszWhat, decoded.error());
    }
    decoded->nClient = call.peer.nUid;
    // A client with a view names folders from the view's own root: with the view "/a", "/b"
    // becomes "/a/b" and "/" becomes "/a", without a slash at the end.
    if (!call.sView.empty()) {
        decoded->sFolder = decoded->sFolder == "/" ? call.sView : call.sView + decoded->sFolder;
    }
    const FolderRequest& request = *decoded;
    const std::string sWhere = volume.sDevice + ": " + request.sFolder;
    // Kept with a refusal for Explain, which reports folders by full path, whereas the log line
    // names the volume and the folder below its root.
    const std::string sFolder = AbsolutePath(volume, request.sFolder);

    if (kind.nCode == kirvo::IOCTL_ACCESS_TEST) {
        auto answer = volume.backend->AccessTest(request.sFolder, m_keys);
        if (!answer) {
            return Refuse(sWhere, sFolder, pszWhat, answer.error());
        }
        // A question changes nothing, and hosts may ask it often: it is answered, not logged.
        const std::uint8_t nAnswer = *answer;
        return Answer(kirvo::ZYNTag_CoverInfo, std::span(&nAnswer, 1));
    }
    FolderOutcome outcome =
        bCover ? volume.backend->Cover(request, m_keys) : volume.backend->Uncover(request);
    if (!outcome) {
        return Conclude(sWhere, sFolder, pszWhat, outcome.error());
    }
    if (auto* pDeferred = std::get_if<Deferred>(&*outcome)) {
        Reply reply;
        // Only the work leaves the event loop; finished and abandoned stay in m_pending and are
        // called there.
        reply.nPending = m_jobs.Start(std::move(pDeferred->work));
        m_pending[reply.nPending] = {
            sWhere,
            sFolder,
            pszWhat,
            call.peer,
            [finished = std::move(pDeferred->finished)](const Finished& converted) -> Finished {
                // The callback only takes note of the outcome, which goes on to Conclude
                // unchanged.
                if (finished) {
                    finished(converted);
                }
                return converted;
            },
            {},
            std::move(pDeferred->abandoned)};
        Log(sWhere, ": ", pszWhat, " begun, ", pDeferred->sBegun);
        return reply;
    }
    return Conclude(sWhere, sFolder, pszWhat, std::get<Done>(*outcome));
}

// The common end of requests answered at once and of finished jobs. A refusal goes through Refuse
// and is logged there; a success is logged only if it has words, so a key check leaves no line.
// Ready answer bytes are sent as they are, otherwise the tag alone.
Reply Driver::Conclude(const std::string& sWhere, const std::string& sFolder, const char* pszWhat,
                       const Finished& outcome) {
    if (!outcome) {
        return Refuse(sWhere, sFolder, pszWhat, outcome.error());
    }
    const Done& done = *outcome;
    if (!done.sWhat.empty()) {
        Log(sWhere, ": ", done.sWhat);
    }
    if (!done.answer.empty()) {
        return Reply{kirvo::status::ERROR_SUCCESS, done.answer};
    }
    return Answer(done.nAnswerTag);
}

// Stores each outcome with its pending request and returns the job numbers; the caller then passes
// each number to Finish, which makes the reply and removes the entry.
std::vector<std::uint64_t> Driver::TakeFinished() {
    std::vector<std::uint64_t> jobs;
    for (auto& [nJob, outcome] : m_jobs.TakeFinished()) {
        m_pending.at(nJob).outcome = std::move(outcome);
        jobs.push_back(nJob);
    }
    return jobs;
}

// For a client that hung up. The entry stays, so the job still has to be finished. Key jobs have
// no such callback and simply run on to their end.
void Driver::Abandon(std::uint64_t nJob) {
    const auto found = m_pending.find(nJob);
    if (found != m_pending.end() && found->second.abandoned) {
        found->second.abandoned();
    }
}

// Takes only a number that TakeFinished returned and that has not been finished yet: neither the
// entry nor its outcome is tested.
Reply Driver::Finish(std::uint64_t nJob) {
    const auto found = m_pending.find(nJob);
    Pending& pending = found->second;
    // Other requests may have been served since this one began, and their reason must not be
    // remembered for it.
    m_said.reset();
    Reply reply = Conclude(pending.sWhere, pending.sFolder, pending.pszWhat,
                           pending.finish(*pending.outcome));
    // Remembered for the client that sent the request, whose identity was stored when the job
    // began.
    Remember(pending.peer, reply);
    // Erased last, since pending refers into the map.
    m_pending.erase(found);
    return reply;
}

} // namespace torbixd
