/*
 * Answers requests to the control device and the volume devices. Handle checks that the code is
 * known, that it belongs to the device and that the client's buffer can take the answer, then
 * passes key codes to HandleKey and folder codes to HandleFolder. Keys live in m_keys and are
 * handed on to each volume's back end, so the two must change together. A cover or uncover that
 * has to convert files becomes a job: the first reply carries just its number, TakeFinished later
 * stores its outcome, and Finish turns that outcome into the real reply.
 */
#include "driver.h"

#include "errors.h"
#include "log.h"
#include "message.h"
#include "message/wire.h"
#include "request.h"

#include <variant>

namespace torbixd {
namespace {

// DeviceName hands this out by reference, so it has to outlive the call.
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
    // An access test answers with an element of one value byte, the others with an empty element,
    // hence 4 against 3.
    return nCode == kirvo::IOCTL_ACCESS_TEST ? 4 : 3;
}

std::string Hex(std::uint32_t nCode) {
    // Two characters of prefix, eight digits and the closing zero make eleven.
    char szCode[11];
    std::snprintf(szCode, sizeof szCode, "0x%08X", nCode);
    return szCode;
}

} // namespace

Driver::Driver(std::vector<Volume> volumes) : m_volumes(std::move(volumes)) {}

// The destructor calls this too, while the back ends still exist to give the keys up.
void Driver::ForgetKeys() {
    for (const std::uint32_t nNumber : m_keys.Clear()) {
        RemoveKeyEverywhere(nNumber);
    }
}

const std::string& Driver::DeviceName(std::size_t nDevice) const {
    return nDevice == kControlDevice ? kControlName : m_volumes.at(nDevice).sDevice;
}

Reply Driver::Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                     std::uint32_t nCapacity) {
    const bool bControl = nDevice == kControlDevice;
    // Taken before the general checks, as its output has no fixed size and it checks the capacity
    // itself. On a volume device the code falls through and is refused as unknown.
    if (nCode == kirvo::IOCTL_CONVERSION_PROGRESS && bControl) {
        return ConversionProgress(input, nCapacity);
    }
    if (!IsKeyCode(nCode) && !IsFolderCode(nCode)) {
        Log(DeviceName(nDevice), ": unknown code ", Hex(nCode), " refused");
        return Fail(ERROR_INVALID_FUNCTION);
    }
    // Key codes go with the control device and folder codes with a volume. The code is known by
    // now, so not being a key code means being a folder code.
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
    // With the control device ruled out, nDevice is an index into m_volumes and must be in range.
    return bControl ? HandleKey(nCode, input) : HandleFolder(m_volumes[nDevice], nCode, input);
}

Reply Driver::ConversionProgress(std::span<const std::uint8_t> input, std::uint32_t nCapacity) {
    if (!input.empty()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Reply reply;
    std::uint32_t nCount = 0;
    // Room for the count, which is written once the loop has shown how many records went in.
    reply.output.resize(4);
    // Low byte first: put(0x0102, 2) appends 02, then 01.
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
            // A root of "/" is dropped, so that "/" and "/a" give "/a" and not "//a"; "/mnt/" was
            // cut to "/mnt" above and gives "/mnt/a".
            const std::string sPath = (sRoot == "/" ? "" : sRoot) + status.sFolder;
            // The record has two bytes for the path's length. A longer path is left out and not
            // counted, so the count still matches the records.
            if (sPath.size() > 0xFFFF) {
                continue;
            }
            // A record is 1 + 1 + 2 + 4 * 8 = 36 bytes and then the path: one conversion of "/a"
            // on the root volume makes 4 + 36 + 2 = 42 bytes of output.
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
    // The size is known only once the records are built; the client gets the whole list or none of
    // it.
    if (reply.output.size() > nCapacity) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return reply;
}

void Driver::RemoveKeyEverywhere(std::uint32_t nNumber) {
    for (Volume& volume : m_volumes) {
        volume.backend->RemoveKey(nNumber);
    }
}

Reply Driver::HandleKey(std::uint32_t nCode, std::span<const std::uint8_t> input) {
    if (nCode == kirvo::IOCTL_DELETE_ALL_KEYS) {
        // Deleting all keys names no number, so the request just has to parse.
        if (!ParseMessage(input)) {
            Log("TORBIX: delete all keys refused: request is not a well-formed tag message");
            return Fail(ERROR_INVALID_DATA);
        }
        // Clear empties the store and returns the numbers it held, which are then taken out of the
        // volumes.
        const std::vector<std::uint32_t> numbers = m_keys.Clear();
        for (const std::uint32_t nNumber : numbers) {
            RemoveKeyEverywhere(nNumber);
        }
        Log("TORBIX: all keys deleted (", numbers.size(), ")");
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
        return AddKey(request.nNumber, request.key);
    }
    // Erase tells whether the key was there; if not, the volumes are left alone.
    if (!m_keys.Erase(request.nNumber)) {
        Log("TORBIX: delete key refused: key ", request.nNumber, " is not loaded");
        return Fail(ERROR_NOT_FOUND);
    }
    RemoveKeyEverywhere(request.nNumber);
    Log("TORBIX: key ", request.nNumber, " deleted");
    return Answer(kirvo::ZYNTag_KeyDeleted);
}

// The key goes into m_keys first, because the back ends are given it from there. It ends up loaded
// on every volume or on none.
Reply Driver::AddKey(std::uint32_t nNumber, std::span<const std::uint8_t> key) {
    const PutResult put = m_keys.Put(nNumber, key);
    if (put == PutResult::NoMemory) {
        Log("TORBIX: add key refused: no locked memory for key ", nNumber);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (put == PutResult::Replaced) {
        // Other bytes under the number: the old key's folders lock.
        RemoveKeyEverywhere(nNumber);
    }
    for (Volume& volume : m_volumes) {
        if (const auto refusal = volume.backend->AddKey(nNumber, m_keys.Get(nNumber))) {
            // Undoes the volumes that had already taken the key. The ones not yet reached are
            // asked as well, so RemoveKey has to cope with a key the volume was never given. A
            // number that was loaded before this request is not loaded after it.
            RemoveKeyEverywhere(nNumber);
            m_keys.Erase(nNumber);
            Log("TORBIX: add key refused: ", refusal->sWhy, "; key ", nNumber, " is not loaded");
            return Fail(refusal->nError);
        }
    }
    Log("TORBIX: key ", nNumber,
        put == PutResult::Added      ? " added"
        : put == PutResult::Replaced ? " replaced with another key"
                                     : " replaced");
    // The client is told of a replacement whether or not the bytes differ; the log alone tells the
    // two apart.
    return Answer(put == PutResult::Added ? kirvo::ZYNTag_KeyAdded : kirvo::ZYNTag_KeyReplaced);
}

Reply Driver::HandleFolder(Volume& volume, std::uint32_t nCode,
                           std::span<const std::uint8_t> input) {
    const bool bCover = nCode == kirvo::IOCTL_COVER_FOLDER;
    const char* pszWhat = bCover                             ? "cover"
                          : nCode == kirvo::IOCTL_DEL_FILTER ? "uncover"
                                                             : "access test";
    // The flag sets a cover request apart; uncover and access test are decoded alike.
    auto decoded = DecodeFolderRequest(input, bCover);
    if (const auto* pRefusal = std::get_if<Refusal>(&decoded)) {
        Log(volume.sDevice, ": ", pszWhat, " refused: ", pRefusal->sWhy);
        return Fail(pRefusal->nError);
    }
    const FolderRequest& request = std::get<FolderRequest>(decoded);
    const std::string sWhere = volume.sDevice + ": " + request.sFolder;

    if (nCode == kirvo::IOCTL_ACCESS_TEST) {
        auto answer = volume.backend->AccessTest(request.sFolder, m_keys);
        if (const auto* pRefusal = std::get_if<Refusal>(&answer)) {
            Log(sWhere, ": access test refused: ", pRefusal->sWhy);
            return Fail(pRefusal->nError);
        }
        // A question changes nothing, and hosts may ask it often: it is answered, not logged.
        const std::uint8_t nAnswer = std::get<std::uint8_t>(answer);
        return Answer(kirvo::ZYNTag_CoverInfo, std::span(&nAnswer, 1));
    }
    FolderOutcome outcome =
        bCover ? volume.backend->Cover(request, m_keys) : volume.backend->Uncover(request);
    // The back end has put the work off. What Finish needs for the reply is kept under the job's
    // number; pszWhat points to a literal and so stays valid after this call.
    if (auto* pDeferred = std::get_if<Deferred>(&outcome)) {
        Reply reply;
        reply.nPending = m_jobs.Start(std::move(pDeferred->work));
        m_pending[reply.nPending] = {sWhere, pszWhat, std::move(pDeferred->finished), {}};
        Log(sWhere, ": ", pszWhat, " begun, the folder's files are converted in place");
        return reply;
    }
    if (const auto* pRefusal = std::get_if<Refusal>(&outcome)) {
        return Conclude(sWhere, pszWhat, *pRefusal);
    }
    return Conclude(sWhere, pszWhat, std::get<Done>(outcome));
}

// Shared by folder requests answered at once and those answered by Finish, so both log and reply
// in the same way.
Reply Driver::Conclude(const std::string& sWhere, const char* pszWhat, const Finished& outcome) {
    if (const auto* pRefusal = std::get_if<Refusal>(&outcome)) {
        Log(sWhere, ": ", pszWhat, " refused: ", pRefusal->sWhy);
        return Fail(pRefusal->nError);
    }
    const Done& done = std::get<Done>(outcome);
    Log(sWhere, ": ", done.sWhat);
    return Answer(done.nAnswerTag);
}

std::vector<std::uint64_t> Driver::TakeFinished() {
    std::vector<std::uint64_t> jobs;
    for (auto& [nJob, outcome] : m_jobs.TakeFinished()) {
        // The job must have its entry in m_pending by now, as at() throws for an unknown number.
        m_pending.at(nJob).outcome = std::move(outcome);
        jobs.push_back(nJob);
    }
    return jobs;
}

// Call it once for each job that TakeFinished returned: before that there is no outcome to read,
// and afterwards the entry is gone.
Reply Driver::Finish(std::uint64_t nJob) {
    const auto found = m_pending.find(nJob);
    Pending& pending = found->second;
    // The back end's callback runs before the reply is made, so its own state is up to date when
    // the client hears of the end.
    if (pending.finished) {
        pending.finished(*pending.outcome);
    }
    Reply reply = Conclude(pending.sWhere, pending.pszWhat, *pending.outcome);
    // Last, since pending refers into this entry.
    m_pending.erase(found);
    return reply;
}

} // namespace torbixd
