#include "gocryptfs/view_target.h"

#include "base/open_beneath.h"
#include "conversion/tree_copy.h"
#include "gocryptfs/program.h"
#include "gocryptfs/placeholder.h"
#include "gocryptfs/views.h"
#include "protocol/status_codes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace torbixd {
namespace {

// The empty folder under the view keeps the owner and mode the folder had, as a cover
// made of an empty folder does.
Result<void> OpenCover(int nOld, int nPlaceholder, int nCipher) {
    if (auto done = GiveTop(nOld, nCipher); !done) {
        return done;
    }
    return GiveTop(nOld, nPlaceholder);
}

// A view left by a killed torbixd: the files it held open in it are let go by the kernel
// shortly after it died, and until then the view is busy. Never unmounted lazily.
int UnmountLeftView(ViewRecords& records, const ViewRecord& record) {
    int nError = records.Unmount(record);
    for (int nTry = 0; nError == -EBUSY && nTry < 20; ++nTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        nError = records.Unmount(record);
    }
    return nError;
}

} // namespace

// gocryptfs keeps a view folder's ACLs as its cipher folder's own, in the clear.
Result<void> GiveTop(int nFrom, int nTo) {
    struct stat status {};
    if (::fstat(nFrom, &status) != 0 || ::fchown(nTo, status.st_uid, status.st_gid) != 0) {
        return ErrnoRefusal(errno, "giving the folder its owner");
    }
    if (auto done = CopyAcls(nFrom, nTo); !done) {
        return done;
    }
    if (::fchmod(nTo, status.st_mode & 07777) != 0) {
        return ErrnoRefusal(errno, "giving the folder its mode");
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(nTo, times);
    ::fsync(nTo);
    return {};
}

Result<void> MountCover(const ViewPlace& place, const std::string& sCipher,
                        const SecureBytes& key) {
    if (const auto held = place.pRecords->At(place.sFolder);
        held && held->kind == MountKind::Placeholder) {
        if (const int nError = place.pRecords->Unmount(*held); nError != 0) {
            return ErrnoRefusal(-nError, "taking the placeholder off the folder");
        }
    }
    const std::string sBelow = place.sFolder.substr(1);
    Result<void> mounted = [&]() -> Result<void> {
        const UniqueFd folder = OpenDirectoryBeneath(place.nVolumeRoot, sBelow);
        if (!folder.Valid()) {
            return ErrnoRefusal(errno, "opening the folder");
        }
        if (CipherNameOf(folder.Get()) != sCipher) {
            return Refusal{kirvo::status::ERROR_NOT_FOUND,
                           "the folder there is not the one covered"};
        }
        return MountView(
            place.sCoversPath + sCipher,
            {place.nVolumeRoot, sBelow, folder.Get(), place.pRecords, MountKind::View, place.pause},
            key);
    }();
    // What keeps the placeholder off is the view's refusal too, which says why.
    if (!mounted) {
        [[maybe_unused]] const auto placed = PlacePlaceholder(
            *place.pRecords, place.nVolumeRoot, *place.pStore, {sCipher, place.sFolder, 0});
    }
    return mounted;
}

ViewTarget::ViewTarget(Operation operation, ViewPlace place, std::string sCipher,
                       const SecureBytes& key)
    : m_operation(operation), m_place(std::move(place)), m_sCipher(std::move(sCipher)),
      m_key(key.Bytes()), m_sFolderPath(m_place.sVolumePath + m_place.sFolder) {}

ViewTarget::ViewTarget(Operation operation, ViewPlace place)
    : m_operation(operation), m_place(std::move(place)), m_key(std::size_t{0}),
      m_sFolderPath(m_place.sVolumePath + m_place.sFolder) {}

std::string ViewTarget::PathBelow(const std::string& sName) const {
    return m_sFolderPath.substr(0, m_sFolderPath.rfind('/') + 1) + sName;
}

// An uncover reads through the view mounted over the name.
UniqueFd ViewTarget::OpenSource(int nParent, const std::string& sName) {
    if (m_operation == Operation::Cover) {
        return ConversionTarget::OpenSource(nParent, sName);
    }
    return UniqueFd(::openat(nParent, sName.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
}

// A cover's cipher folder, made empty on the event loop, is initialised here, off it.
Result<void> ViewTarget::CheckSource(int) {
    if (!m_key.Valid()) {
        return Refusal{kirvo::status::ERROR_NOT_ENOUGH_MEMORY, "no locked memory for the key"};
    }
    if (m_operation == Operation::Cover) {
        if (auto initialised = InitCipherFolder(m_place.sCoversPath + m_sCipher, m_key);
            !initialised) {
            return initialised;
        }
    }
    m_cipher = m_place.pStore->OpenCipher(m_sCipher);
    if (!m_cipher.Valid()) {
        return ErrnoRefusal(errno, "opening the cipher folder");
    }
    if (m_operation == Operation::Uncover) {
        // Every write through the view changes the cipher folder: it is compared once the
        // view is gone.
        auto cipher = TakeSnapshot(m_cipher.Get());
        if (!cipher) {
            return Unexpected(std::move(cipher.error()));
        }
        m_cipherBefore = std::move(*cipher);
    }
    return {};
}

// A cover's sibling becomes the folder under the view: it names its cipher folder.
Result<void> ViewTarget::PrepareSibling(int nSibling) {
    if (m_operation == Operation::Cover &&
        ::fsetxattr(nSibling, kCipherAttribute, m_sCipher.data(), m_sCipher.size(), 0) != 0) {
        return ErrnoRefusal(errno, "naming the cipher folder");
    }
    return {};
}

Result<UniqueFd> ViewTarget::OpenDestination(int nSibling, const std::string& sSibling) {
    if (m_operation == Operation::Uncover) {
        return ConversionTarget::OpenDestination(nSibling, sSibling);
    }
    const std::string sParent = SplitFolderName(m_place.sFolder).sParent;
    const std::string sBelow = sParent.empty() ? sSibling : sParent + "/" + sSibling;
    if (auto mounted = MountView(m_place.sCoversPath + m_sCipher,
                                 {m_place.nVolumeRoot, sBelow, nSibling, m_place.pRecords,
                                  MountKind::Hidden, m_place.pause},
                                 m_key);
        !mounted) {
        return mounted.error();
    }
    m_sHiddenView = "/" + sBelow;
    UniqueFd view(
        ::open(PathBelow(sSibling).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!view.Valid()) {
        return ErrnoRefusal(errno, "opening the hidden view");
    }
    return view;
}

// Unmounted, gocryptfs has written all to the cipher folder; the engine's flush keeps it.
Result<void> ViewTarget::CloseDestination() {
    if (m_sHiddenView.empty()) {
        return {};
    }
    const auto hidden = m_place.pRecords->At(m_sHiddenView);
    if (const int nError = hidden ? m_place.pRecords->Unmount(*hidden) : 0; nError != 0) {
        return ErrnoRefusal(-nError, "unmounting the hidden view");
    }
    m_sHiddenView.clear();
    return {};
}

// Never lazily: a file open in the view could still be written.
Result<void> ViewTarget::ReleaseSource() {
    const auto view = m_place.pRecords->At(m_place.sFolder);
    if (!view || view->kind != MountKind::View) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE, "the folder has no view of torbixd's"};
    }
    if (const int nError = m_place.pRecords->Unmount(*view); nError != 0) {
        std::string sHolders;
        for (const std::string& sHolder : Holders(m_sFolderPath, m_place.nClient)) {
            sHolders += (sHolders.empty() ? ", held by " : ", ") + sHolder;
        }
        return Refusal{nError == -EBUSY ? kirvo::status::ERROR_SHARING_VIOLATION
                                        : kirvo::status::ERROR_GEN_FAILURE,
                       std::string("its view cannot be unmounted: ") + std::strerror(-nError) +
                           sHolders};
    }
    m_bViewGone = true;
    auto cipherNow = TakeSnapshot(m_cipher.Get());
    if (!cipherNow) {
        return Unexpected(std::move(cipherNow.error()));
    }
    if (auto same = CompareSnapshots(m_cipherBefore, *cipherNow, false); !same) {
        return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                       "the folder was written to while it was copied"};
    }
    return {};
}

void ViewTarget::RestoreSource(const ConversionLog& log) {
    if (!m_bViewGone) {
        return;
    }
    if (auto mounted = MountCover(m_place, m_sCipher, m_key); !mounted) {
        log("the view of " + m_place.sFolder + " cannot be mounted again: " + mounted.error().sWhy);
    }
}

// The cipher folder is the one the folder under the view names: the new one of a cover,
// the old one of an uncover.
Result<void> ViewTarget::OpenCopy(int nOld, int nNew) {
    const bool bCover = m_operation == Operation::Cover;
    const UniqueFd cipher = m_place.pStore->OpenCipher(CipherNameOf(bCover ? nNew : nOld));
    if (!cipher.Valid()) {
        return ErrnoRefusal(errno, "opening the cipher folder");
    }
    return bCover ? OpenCover(nOld, nNew, cipher.Get()) : GiveTop(cipher.Get(), nNew);
}

// The cover is whole whether or not its view mounts; without it, it is locked until its
// key is added again.
void ViewTarget::Opened(const ConversionLog& log) {
    if (m_operation != Operation::Cover) {
        return;
    }
    if (auto mounted = MountCover(m_place, m_sCipher, m_key); !mounted) {
        log("the view of " + m_place.sFolder + " cannot be mounted: " + mounted.error().sWhy);
    }
}

// A hidden view left by the crash serves nobody. A cover's view over the folder, mounted
// just before the crash, hides the tree that is to go: it goes too, and the cover is locked
// until its key is added.
MessageResult<void> ViewTarget::TakeAwayLeftovers(const Journal& journal) {
    const bool bDone = journal.step == Step::Verified || journal.step == Step::Swapped;
    const std::string sSibling =
        m_place.sFolder.substr(0, m_place.sFolder.rfind('/') + 1) + journal.sSibling;
    for (const ViewRecord& record : m_place.pRecords->All()) {
        if ((record.sFolder == sSibling ||
             (m_operation == Operation::Cover && bDone && record.sFolder == m_place.sFolder &&
              record.kind == MountKind::View)) &&
            UnmountLeftView(*m_place.pRecords, record) != 0) {
            return Unexpected("the view on " + record.sFolder + " cannot be unmounted");
        }
    }
    return {};
}

// A cover undone, or an uncover done, leaves no cipher folder of the folder: it is plain
// then, never a view. A running conversion knows its own; recovery takes those of the
// folder that it does not name.
void ViewTarget::Ended(bool bConverted) {
    if (bConverted == (m_operation == Operation::Cover)) {
        return;
    }
    if (!m_sCipher.empty()) {
        m_place.pStore->Remove(m_sCipher);
        return;
    }
    const UniqueFd folder = OpenDirectoryBeneath(m_place.nVolumeRoot, m_place.sFolder.substr(1));
    const std::string sUsed = folder.Valid() ? CipherNameOf(folder.Get()) : std::string();
    for (const CipherFolder& cipher : m_place.pStore->List()) {
        if (cipher.sFolder == m_place.sFolder && cipher.sName != sUsed) {
            m_place.pStore->Remove(cipher.sName);
        }
    }
}

} // namespace torbixd
