/*
 * Answers folder requests for one volume from a map of covers in memory and saves that map through
 * the state directory. Cover and Uncover make their change on a copy and pass it to Commit, which
 * adopts it only after Save reports no failure, so a refused change leaves the answers as they
 * were.
 */
#include "records_backend.h"

#include "errors.h"
#include "message/wire.h"

namespace torbixd {

// The state directory is held by reference and must outlive this object.
RecordsBackend::RecordsBackend(const StateDirectory& state, std::string sDevice, CoverMap covers)
    : m_state(state), m_sDevice(std::move(sDevice)), m_covers(std::move(covers)) {}

std::string RecordsBackend::Summary() const {
    return std::to_string(m_covers.size()) + " covers";
}

FolderOutcome RecordsBackend::Cover(const FolderRequest& request, const KeyStore& keys) {
    if (!keys.Has(request.nKey)) {
        return Refusal{ERROR_NOT_FOUND, "key " + std::to_string(request.nKey) + " is not loaded"};
    }
    CoverMap covers = m_covers;
    // The type needs its namespace here because the method Cover hides it inside the class.
    torbixd::Cover cover{request.nKey, {request.blob.begin(), request.blob.end()}};
    const auto [place, bNew] = covers.insert_or_assign(request.sFolder, std::move(cover));
    return Commit(std::move(covers),
                  Done{bNew ? kirvo::ZYNTag_FolderCovered : kirvo::ZYNTag_FolderChanged,
                       std::string(bNew ? "covered" : "cover changed") + " with key " +
                           std::to_string(request.nKey)});
}

FolderOutcome RecordsBackend::Uncover(const FolderRequest& request) {
    CoverMap covers = m_covers;
    // Erases the exact folder only; a cover on a folder above it is neither removed nor counted as
    // a success.
    if (covers.erase(request.sFolder) == 0) {
        return Refusal{ERROR_NOT_FOUND, "the folder has no cover of its own"};
    }
    return Commit(std::move(covers), Done{kirvo::ZYNTag_FolderUncovered, "uncovered"});
}

std::variant<std::uint8_t, Refusal> RecordsBackend::AccessTest(const std::string& sFolder,
                                                               const KeyStore& keys) {
    const torbixd::Cover* pCover = GoverningCover(m_covers, sFolder);
    return pCover == nullptr        ? kNotCovered
           : keys.Has(pCover->nKey) ? kCoveredKeyLoaded
                                    : kCoveredKeyMissing;
}

FolderOutcome RecordsBackend::Commit(CoverMap covers, Done done) {
    if (const auto failure = m_state.Save(m_sDevice, covers)) {
        return Refusal{ERROR_WRITE_FAULT,
                       "change not made, the state file was not replaced: " + *failure};
    }
    // Has to stay behind the save: moved ahead, a failed write would leave memory holding a change
    // that the caller was told was not made.
    m_covers = std::move(covers);
    return done;
}

} // namespace torbixd
