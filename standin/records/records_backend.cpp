/*
 * Answers cover, uncover and access-test requests for one volume from a map of folders to keys and
 * blobs held in memory. Cover and Uncover check the request, then hand a single change to Commit,
 * which has the state directory append it to the change log on disk before the map takes it.
 * AccessTest reads only the map and the key store. The destructor folds the log into the snapshot
 * through the same state directory, which must therefore outlive this object.
 */
#include "records/records_backend.h"

#include "base/log.h"
#include "base/open_beneath.h"
#include "conversion/tree_owner.h"
#include "driver/folder_access.h"
#include "driver/folder_names.h"
#include "protocol/status_codes.h"
#include "protocol/wire.h"

#include <cerrno>

namespace torbixd {

RecordsBackend::RecordsBackend(StateDirectory& state, std::string sDevice, CoverMap covers,
                               UniqueFd root)
    : m_state(state), m_sDevice(std::move(sDevice)), m_covers(std::move(covers)),
      m_root(std::move(root)) {}

RecordsBackend::~RecordsBackend() {
    // A destructor can return no error, so a failed fold is only logged; records still in the
    // journal are replayed by the next Load.
    if (const auto done = m_state.Fold(m_sDevice, m_covers); !done) {
        Log(m_sDevice, ": the journal stays, it was not folded into the snapshot: ", done.error());
    }
}

std::string RecordsBackend::Summary() const {
    return std::to_string(m_covers.size()) + " covers";
}

FolderOutcome RecordsBackend::Cover(const FolderRequest& request, const KeyStore& keys) {
    if (!keys.Has(request.nKey)) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND,
                       "key " + std::to_string(request.nKey) + " is not loaded"};
    }
    if (auto allowed = CheckClient(request); !allowed) {
        return allowed.error();
    }
    // Looked up before Commit, which puts the folder in the map and would make each cover look
    // like a changed one.
    const bool bNew = m_covers.count(request.sFolder) == 0;
    // Qualified because the member function Cover hides the type's name here.
    torbixd::Cover cover{request.nKey, {request.blob.begin(), request.blob.end()}};
    return Commit({request.sFolder, std::move(cover)},
                  Done{bNew ? kirvo::ZYNTag_FolderCovered : kirvo::ZYNTag_FolderChanged,
                       std::string(bNew ? "covered" : "cover changed") + " with key " +
                           std::to_string(request.nKey)});
}

FolderOutcome RecordsBackend::Uncover(const FolderRequest& request) {
    if (auto allowed = CheckClient(request); !allowed) {
        return allowed.error();
    }
    // Only the folder's own record counts: with a cover on "/a" alone, uncovering "/a/b" is
    // refused.
    if (m_covers.count(request.sFolder) == 0) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder has no cover of its own"};
    }
    return Commit({request.sFolder, std::nullopt},
                  Done{kirvo::ZYNTag_FolderUncovered, "uncovered"});
}

Result<std::uint8_t> RecordsBackend::AccessTest(const std::string& sFolder, const KeyStore& keys) {
    // An ancestor's cover counts here, unlike in Uncover.
    const torbixd::Cover* pCover = GoverningCover(m_covers, sFolder);
    return pCover == nullptr        ? kirvo::ACCESS_TEST_NOT_COVERED
           : keys.Has(pCover->nKey) ? kirvo::ACCESS_TEST_KEY_LOADED
                                    : kirvo::ACCESS_TEST_KEY_NOT_LOADED;
}

// A cover here encrypts nothing, yet a member of torbixd's group changes only its own
// folders, as on a volume that encrypts. Root's requests are not looked at: root may
// still take the record of a folder that is gone.
Result<void> RecordsBackend::CheckClient(const FolderRequest& request) const {
    if (request.nClient == 0) {
        return {};
    }
    const UniqueFd folder = OpenDirectoryBeneath(m_root.Get(), Relative(request.sFolder));
    if (!folder.Valid()) {
        return OpenRefusal(errno);
    }
    return CheckClientOwns(folder.Get(), request.nClient, Reach::Folder);
}

// The change is in memory exactly when it is on disk, whatever step fails.
FolderOutcome RecordsBackend::Commit(CoverChange change, Done done) {
    if (const auto recorded = m_state.Record(m_sDevice, std::move(change), m_covers); !recorded) {
        return Refusal{kirvo::status::ERROR_WRITE_FAULT,
                       "change not made, it could not be recorded: " + recorded.error()};
    }
    return done;
}

} // namespace torbixd
