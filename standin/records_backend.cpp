#include "records_backend.h"

#include "errors.h"
#include "message/wire.h"

#include <optional>
#include <utility>

namespace torbixd {

RecordsBackend::RecordsBackend(const StateDirectory& state, std::string sDevice, CoverMap covers)
    : m_state(state), m_sDevice(std::move(sDevice)), m_covers(std::move(covers)) {}

std::string RecordsBackend::Summary() const {
    return std::to_string(m_covers.size()) + " covers";
}

// A change is made in the kept map itself, saved, and undone when the save fails, so
// that a cover costs no copy of the whole map.
FolderOutcome RecordsBackend::Cover(const FolderRequest& request, const KeyStore& keys) {
    if (!keys.Has(request.nKey)) {
        return Refusal{ERROR_NOT_FOUND, "key " + std::to_string(request.nKey) + " is not loaded"};
    }
    const auto [place, bNew] = m_covers.try_emplace(request.sFolder);
    torbixd::Cover previous = std::exchange(
        place->second, torbixd::Cover{request.nKey, {request.blob.begin(), request.blob.end()}});
    if (auto refusal = Save()) {
        if (bNew) {
            m_covers.erase(place);
        } else {
            place->second = std::move(previous);
        }
        return *refusal;
    }
    return Done{bNew ? kirvo::ZYNTag_FolderCovered : kirvo::ZYNTag_FolderChanged,
                std::string(bNew ? "covered" : "cover changed") + " with key " +
                    std::to_string(request.nKey)};
}

FolderOutcome RecordsBackend::Uncover(const FolderRequest& request) {
    auto removed = m_covers.extract(request.sFolder);
    if (removed.empty()) {
        return Refusal{ERROR_NOT_FOUND, "the folder has no cover of its own"};
    }
    if (auto refusal = Save()) {
        m_covers.insert(std::move(removed));
        return *refusal;
    }
    return Done{kirvo::ZYNTag_FolderUncovered, "uncovered"};
}

std::variant<std::uint8_t, Refusal> RecordsBackend::AccessTest(const std::string& sFolder,
                                                               const KeyStore& keys) {
    const torbixd::Cover* pCover = GoverningCover(m_covers, sFolder);
    return pCover == nullptr        ? kNotCovered
           : keys.Has(pCover->nKey) ? kCoveredKeyLoaded
                                    : kCoveredKeyMissing;
}

std::optional<Refusal> RecordsBackend::Save() const {
    if (const auto failure = m_state.Save(m_sDevice, m_covers)) {
        return Refusal{ERROR_WRITE_FAULT,
                       "change not made, the state file was not replaced: " + *failure};
    }
    return std::nullopt;
}

} // namespace torbixd
