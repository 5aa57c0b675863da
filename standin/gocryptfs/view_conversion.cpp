/*
 * Converts a folder that holds files into a cover, or a cover back into a plain folder, by copying
 * it into a sibling folder and exchanging the two names. CoverThroughView and UncoverThroughView
 * pack the work into a Deferred; when it runs, a Conversion goes through Begin, the copy and the
 * swap, and then Finish, or Undo on failure. A journal in the state directory is written ahead of
 * the steps that a crash could leave half done, and names both folders by inode.
 * RecoverViewConversion reads it and undoes what was not yet verified, or finishes what was.
 */
#include "gocryptfs/view_conversion.h"

#include "base/log.h"
#include "base/open_beneath.h"
#include "conversion/conversion.h"
#include "conversion/tree_copy.h"
#include "conversion/tree_remove.h"
#include "conversion/tree_snapshot.h"
#include "gocryptfs/program.h"
#include "gocryptfs/views.h"
#include "protocol/status_codes.h"
#include "protocol/wire.h"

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

// Journals beyond which no conversion begins, as for the engine's own.
constexpr std::size_t kMostJournals = 64;

Refusal JournalRefusal(const std::string& sError) {
    return {kirvo::status::ERROR_WRITE_FAULT, "the conversion journal: " + sError};
}

// Without an argument this makes the refusal; Cancelled(m_progress), used below, asks whether the
// client has hung up.
Refusal Cancelled() {
    return {kirvo::status::ERROR_OPERATION_ABORTED, "its client hung up before the swap; undone"};
}

// "/mnt", "a/b" and "c" give "/mnt/a/b/c"; an empty parent gives "/mnt/c". Recovery compares these
// paths for equality with those of mounted views, so sVolumePath must not end in '/'.
std::string PathBelow(const std::string& sVolumePath, const std::string& sParent,
                      const std::string& sName) {
    return sVolumePath + (sParent.empty() ? "" : "/" + sParent) + "/" + sName;
}

// What the covered folder showed is what the view's root shows: the cipher folder's owner,
// group, mode and times.
Result<void> GiveTop(int nFrom, int nTo) {
    struct stat status {};
    if (::fstat(nFrom, &status) != 0 || ::fchown(nTo, status.st_uid, status.st_gid) != 0 ||
        ::fchmod(nTo, status.st_mode & 07777) != 0) {
        return ErrnoRefusal(errno, "giving the folder its owner and mode");
    }
    // futimens takes the access time first, then the modification time. A failure to set or flush
    // the times does not fail the call.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(nTo, times);
    ::fsync(nTo);
    return {};
}

// The empty folder under the view keeps the owner and mode the folder had, as a cover
// made of an empty folder does.
Result<void> OpenCover(int nOld, int nPlaceholder, int nCipher) {
    // Both calls read the old folder, so this must run before the old tree is removed. It can be
    // repeated, which recovery does after a crash at Step::Verified.
    if (auto done = GiveTop(nOld, nCipher); !done) {
        return done;
    }
    return GiveTop(nOld, nPlaceholder);
}

// Cipher folders of the folder that nothing under its name uses: a cover undone.
void RemoveStrayCiphers(const CoverStore& store, const std::string& sFolder, int nFolder) {
    // With a negative nFolder no cipher folder counts as used, and each one listed for sFolder is
    // removed.
    const std::string sUsed = nFolder >= 0 ? CipherNameOf(nFolder) : std::string();
    for (const CipherFolder& cipher : store.List()) {
        if (cipher.sFolder == sFolder && cipher.sName != sUsed) {
            store.Remove(cipher.sName);
        }
    }
}

// One conversion, run once. It keeps references to the request, the key and the log, so they must
// outlive it. The descriptors stay with their folders when names are exchanged: after the swap
// m_folder is still the old tree (cover) and m_sibling still the new folder, though each is now
// found under the other's name.
class Conversion {
public:
    Conversion(const ViewConversion& request, const SecureBytes& key, Operation operation,
               const ConversionLog& log)
        : m_request(request), m_key(key), m_operation(operation), m_progress(*request.pProgress),
          m_log(log), m_journal(request.begun) {}

    Result<void> Run() {
        // A journal with nOld set means something may have to be taken back, so Undo does it.
        // Without one, the cipher folder that was made for a cover is all there is to remove; an
        // uncover has made nothing yet.
        if (auto done = Begin(); !done) {
            if (m_journal.nOld != 0) {
                Undo();
            } else if (m_operation == Operation::Cover) {
                m_request.pStore->Remove(m_request.sCipher);
            }
            return done;
        }
        auto converted =
            Enter(m_progress, Phase::Copying)
                ? (m_operation == Operation::Cover ? CopyAndSwapCover() : CopyAndSwapUncover())
                : Result<void>(Cancelled());
        // Failures after the exchange come here too; Undo tells from the flags how far the
        // conversion got.
        if (!converted) {
            Undo();
            return converted;
        }
        // From here on the conversion counts as done. What Finish cannot remove is logged and does
        // not turn the result into a refusal.
        m_progress.phase = Phase::Removing;
        Finish();
        m_progress.phase = Phase::Done;
        Pause(m_request.pause, "done");
        return {};
    }

private:
    // Opens and checks the folders, takes the snapshots that later checks compare with, and makes
    // the journal and the sibling last, so that a refusal for the owner or for lack of room leaves
    // no sibling behind.
    Result<void> Begin() {
        const SplitFolder split = SplitFolderName(m_request.sFolder);
        m_split = split;
        m_parent = OpenBeneath(m_request.nVolumeRoot, split.sParent, O_RDONLY | O_DIRECTORY);
        // A folder without a name of its own, such as the volume root, cannot be converted: the
        // swap exchanges two names in one parent folder.
        if (split.sName.empty() || !m_parent.Valid()) {
            return ErrnoRefusal(errno, "opening the folder above " + m_request.sFolder);
        }
        // An uncover reads through the view mounted over the name.
        m_folder = UniqueFd(::openat(m_parent.Get(), split.sName.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
        struct stat status {};
        if (!m_folder.Valid() || ::fstat(m_folder.Get(), &status) != 0) {
            return ErrnoRefusal(errno, "opening " + m_request.sFolder);
        }
        // Client 0, root, may convert any folder; uid 1000 is refused one owned by 1001. The owner
        // is read from the open descriptor, so it is that of the very folder that will be copied.
        if (m_request.nClient != 0 && status.st_uid != m_request.nClient) {
            return Refusal{kirvo::status::ERROR_ACCESS_DENIED,
                           "uid " + std::to_string(m_request.nClient) +
                               " may convert only its own folders"};
        }
        m_cipher = m_request.pStore->OpenCipher(m_request.sCipher);
        if (!m_cipher.Valid()) {
            return ErrnoRefusal(errno, "opening the cipher folder");
        }
        // The state the copy is made from: each Recheck compares the folder with it, to find files
        // changed while they were copied.
        auto snapshot = TakeSnapshot(m_folder.Get());
        if (!snapshot) {
            return Unexpected(std::move(snapshot.error()));
        }
        m_snapshot = std::move(*snapshot);
        if (m_operation == Operation::Uncover) {
            // Every write through the view changes the cipher folder: it is compared once
            // the view is gone.
            auto cipher = TakeSnapshot(m_cipher.Get());
            if (!cipher) {
                return Unexpected(std::move(cipher.error()));
            }
            m_cipherBefore = std::move(*cipher);
        }
        const Totals totals = MeasureSnapshot(m_snapshot);
        m_progress.nEntriesTotal = totals.nEntries;
        m_progress.nBytesTotal = totals.nBytes;
        if (auto done = CheckRoom(m_parent.Get(), totals); !done) {
            return done;
        }
        // A journal begun by the caller already holds the folder's inode. If the name now leads to
        // another inode, the folder was exchanged in between, and going on would convert a folder
        // the journal does not name.
        if (m_journal.nOld == 0) {
            auto begun = BeginJournal(m_request.nStateDirectory, m_request.sDevice, m_operation,
                                      m_request.sFolder, status.st_ino);
            if (!begun) {
                return begun.error();
            }
            m_journal = *begun;
        } else if (m_journal.nOld != status.st_ino) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           m_request.sFolder + " was replaced as its cover began"};
        }
        // Mounting and unmounting take paths; the copying and swapping work on descriptors and on
        // names below m_parent.
        m_sSiblingPath = PathBelow(m_request.sVolumePath, split.sParent, m_journal.sSibling);
        m_sFolderPath = PathBelow(m_request.sVolumePath, split.sParent, split.sName);
        Pause(m_request.pause, "journal-begin");
        return MakeSibling();
    }

    // Makes the folder that will take the place of the converted one, and records its inode in the
    // journal before anything is copied into it.
    Result<void> MakeSibling() {
        // Mode 0700 keeps other users out of the copy until GiveTop hands on the real owner and
        // mode after the swap.
        if (mkdirat(m_parent.Get(), m_journal.sSibling.c_str(), 0700) != 0) {
            return ErrnoRefusal(errno, "making the folder " + m_journal.sSibling);
        }
        m_sibling = OpenBeneath(m_parent.Get(), m_journal.sSibling, O_RDONLY | O_DIRECTORY);
        struct statx st {};
        // Between mkdirat and the open the name could have been given to another folder. One that
        // is not owned by this process is let go, so that Undo, which needs a valid m_sibling,
        // does not delete it.
        if (!m_sibling.Valid() || !StatEntry(m_sibling.Get(), "", st) || st.stx_uid != geteuid()) {
            m_sibling = UniqueFd();
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           "the folder " + m_journal.sSibling + " was replaced as it was made"};
        }
        // This inode is how Swap and recovery recognise the new folder, whichever of the two names
        // it has.
        m_journal.nNew = st.stx_ino;
        // A cover's sibling becomes the folder under the view: it names its cipher folder.
        if (m_operation == Operation::Cover &&
            ::fsetxattr(m_sibling.Get(), kCipherAttribute, m_request.sCipher.data(),
                        m_request.sCipher.size(), 0) != 0) {
            return ErrnoRefusal(errno, "naming the cipher folder");
        }
        // The step must be on disk before the first file is copied: at Step::Begin recovery only
        // removes an empty sibling, and it would refuse one with files in it.
        m_journal.step = Step::Copying;
        if (auto done = WriteJournal(m_request.nStateDirectory, m_journal); !done) {
            return JournalRefusal(done.error());
        }
        Pause(m_request.pause, "journal-copying");
        return {};
    }

    // Takes a new snapshot and compares it with the one from Begin. bTopRenamed is true after the
    // swap, because a rename can by itself change the top folder's change time.
    Result<void> Recheck(int nTop, bool bTopRenamed) {
        WriterProbe probe;
        auto now = TakeSnapshot(nTop, &probe);
        if (!now) {
            return Unexpected(std::move(now.error()));
        }
        return CompareSnapshots(m_snapshot, *now, bTopRenamed);
    }

    // Entering Phase::Swapping is the last point at which a client that hung up stops the
    // conversion; after it the work goes on to its end.
    Result<void> Swap() {
        if (!Enter(m_progress, Phase::Swapping)) {
            return Cancelled();
        }
        if (!Exchange(m_parent.Get(), m_split.sName, m_journal.sSibling)) {
            return ErrnoRefusal(errno, "swapping in the copy");
        }
        // Set before the inode check below, so that when the check refuses, Undo exchanges the
        // names back.
        m_bSwapped = true;
        Pause(m_request.pause, "exchanged");
        // The exchange goes by name, so only now is it certain which folder came to the folder's
        // name.
        if (InodeAt(m_parent.Get(), m_split.sName) != m_journal.nNew) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           "the copy of " + m_request.sFolder + " was replaced before the swap"};
        }
        return {};
    }

    Result<void> Verified() {
        // The exchange must be on disk before the journal says Verified. Otherwise a crash could
        // leave that step beside unswapped names, which recovery refuses as unexplained.
        if (fsync(m_parent.Get()) != 0) {
            return ErrnoRefusal(errno, "flushing the swap");
        }
        m_journal.step = Step::Verified;
        if (auto done = WriteJournal(m_request.nStateDirectory, m_journal); !done) {
            return JournalRefusal(done.error());
        }
        Pause(m_request.pause, "journal-verified");
        return {};
    }

    // Mounts a view over the sibling, copies the plaintext through it so that the files land
    // encrypted in the cipher folder, unmounts it, swaps, and mounts the view again over the
    // folder's own name. m_sibling was opened before the first mount and so stays the folder
    // beneath the view.
    Result<void> CopyAndSwapCover() {
        if (auto mounted =
                MountView(m_request.sCoversPath + m_request.sCipher, m_sSiblingPath, m_key);
            !mounted) {
            return mounted;
        }
        // Until it is cleared, Undo must unmount this view before it can remove the sibling
        // beneath it.
        m_bHiddenView = true;
        Pause(m_request.pause, "view-mounted");
        {
            // This descriptor lives in a block of its own: left open, it would keep the view busy
            // and the unmount below would fail.
            const UniqueFd view(
                ::open(m_sSiblingPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!view.Valid()) {
                return ErrnoRefusal(errno, "opening the hidden view");
            }
            if (auto done =
                    CopyTree(m_folder.Get(), view.Get(), m_snapshot, m_progress, m_request.pause);
                !done) {
                // A copy that broke off because the client hung up is reported as that, not as a
                // copying error.
                return Cancelled(m_progress) ? Cancelled() : done;
            }
        }
        if (!Enter(m_progress, Phase::Flushing)) {
            return Cancelled();
        }
        // Unmounted, gocryptfs has written all to the cipher folder; the flush keeps it.
        if (const int nError = UnmountView(m_sSiblingPath); nError != 0) {
            return ErrnoRefusal(-nError, "unmounting the hidden view");
        }
        m_bHiddenView = false;
        // syncfs flushes the whole filesystem, so the cipher folder, which lies in the same
        // volume, is covered as well as the sibling.
        if (syncfs(m_parent.Get()) != 0) {
            return ErrnoRefusal(errno, "flushing the copy");
        }
        Pause(m_request.pause, "copy-flushed");
        // Refusing here is cheap: the users' names have not been touched, and only the copy has to
        // go.
        if (auto done = Recheck(m_folder.Get(), false); !done) {
            return done;
        }
        Pause(m_request.pause, "checked");
        if (auto done = Swap(); !done) {
            return done;
        }
        // A change that slipped in before the swap is caught now, and the swap undone.
        if (auto done = Recheck(m_folder.Get(), true); !done) {
            return done;
        }
        // The turning point for a crash: before this step is written recovery goes back to the old
        // tree, after it recovery completes the cover.
        if (auto done = Verified(); !done) {
            return done;
        }
        if (auto done = OpenCover(m_folder.Get(), m_sibling.Get(), m_cipher.Get()); !done) {
            return done;
        }
        // The path now leads to the empty folder swapped in, so the view covers that and not the
        // old tree, which has the sibling's name.
        if (auto mounted =
                MountView(m_request.sCoversPath + m_request.sCipher, m_sFolderPath, m_key);
            !mounted) {
            // The cover is whole; it stays locked until its key is added again.
            m_log("the view of " + m_request.sFolder +
                  " cannot be mounted: " + mounted.error().sWhy);
        }
        Pause(m_request.pause, "opened");
        Swapped();
        return {};
    }

    // Copies the plaintext out of the mounted view into the sibling, unmounts the view, and swaps
    // the sibling with the empty folder that lay beneath it. The old contents stay in the cipher
    // folder until Finish, so Undo can mount the view again.
    Result<void> CopyAndSwapUncover() {
        if (auto done =
                CopyTree(m_folder.Get(), m_sibling.Get(), m_snapshot, m_progress, m_request.pause);
            !done) {
            return Cancelled(m_progress) ? Cancelled() : done;
        }
        if (!Enter(m_progress, Phase::Flushing)) {
            return Cancelled();
        }
        if (syncfs(m_sibling.Get()) != 0) {
            return ErrnoRefusal(errno, "flushing the copy");
        }
        Pause(m_request.pause, "copy-flushed");
        if (auto done = Recheck(m_folder.Get(), false); !done) {
            return done;
        }
        Pause(m_request.pause, "checked");
        // The conversion's own descriptor on the view's root would keep the view busy, so it is
        // closed before the unmount.
        m_folder = UniqueFd();
        // Never lazily: a file open in the view could still be written.
        if (const int nError = UnmountView(m_sFolderPath); nError != 0) {
            // For holders A and B the refusal ends in ", held by A, B"; with none found nothing is
            // added.
            std::string sHolders;
            for (const std::string& sHolder : Holders(m_sFolderPath)) {
                sHolders += (sHolders.empty() ? ", held by " : ", ") + sHolder;
            }
            return Refusal{nError == -EBUSY ? kirvo::status::ERROR_SHARING_VIOLATION
                                            : kirvo::status::ERROR_GEN_FAILURE,
                           std::string("its view cannot be unmounted: ") + std::strerror(-nError) +
                               sHolders};
        }
        // From here on Undo has to mount the view again, or the folder would look empty.
        m_bViewGone = true;
        Pause(m_request.pause, "view-unmounted");
        // The Recheck above ran while the view was still up, so a write could follow it. With the
        // view unmounted none can come through it any more, and a change in the cipher folder
        // shows that one did.
        auto cipherNow = TakeSnapshot(m_cipher.Get());
        if (!cipherNow) {
            return Unexpected(std::move(cipherNow.error()));
        }
        if (auto same = CompareSnapshots(m_cipherBefore, *cipherNow, false); !same) {
            return Refusal{kirvo::status::ERROR_SHARING_VIOLATION,
                           "the folder was written to while it was copied"};
        }
        // Before the unmount this name led to the view's root; only now does it open the folder
        // beneath. It is held across the swap, so that Finish removes this very folder under its
        // new name.
        m_placeholder = UniqueFd(::openat(m_parent.Get(), m_split.sName.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (auto done = Swap(); !done) {
            return done;
        }
        if (auto done = Verified(); !done) {
            return done;
        }
        // The cipher folder carries the owner, mode and times the view's root showed, including
        // changes made through the view. The new folder had mode 0700 until here.
        if (auto done = GiveTop(m_cipher.Get(), m_sibling.Get()); !done) {
            return done;
        }
        Pause(m_request.pause, "opened");
        Swapped();
        return {};
    }

    // A journal that cannot be written is only logged: recovery from Step::Verified gives owner
    // and mode once more and comes to the same end.
    void Swapped() {
        m_journal.step = Step::Swapped;
        if (auto done = WriteJournal(m_request.nStateDirectory, m_journal); !done) {
            m_log(done.error());
        }
        Pause(m_request.pause, "journal-swapped");
    }

    // Swapped: what the folder was goes, the plaintext scrubbed.
    void Finish() {
        if (m_operation == Operation::Cover) {
            // If part of the old plaintext tree stays, the return leaves the journal in place, and
            // the next recovery removes the rest.
            if (auto removed =
                    RemoveHeldTree(m_folder.Get(), "the old tree", true, m_request.pause);
                !removed) {
                m_log("the old tree of " + m_request.sFolder +
                      " is not yet removed: " + removed.error().sWhy);
                return;
            }
        } else {
            if (m_placeholder.Valid()) {
                ::fremovexattr(m_placeholder.Get(), kCipherAttribute);
                if (auto removed =
                        RemoveHeldTree(m_placeholder.Get(), "the folder beneath", false, {});
                    !removed) {
                    m_log(removed.error().sWhy);
                }
            }
            // Done only after the swap is verified: the cipher folder was until then the one other
            // copy of the contents.
            m_request.pStore->Remove(m_request.sCipher);
        }
        // The removals reach the disk before the journal goes. In the other order a crash could
        // leave an old folder that no journal names.
        fsync(m_parent.Get());
        Pause(m_request.pause, "old-removed");
        if (auto done = RemoveJournal(m_request.nStateDirectory, m_journal); !done) {
            m_log(done.error());
        }
    }

    // Takes back, in reverse order, what the flags and the journal say was done. Where a step
    // fails that later ones rest on, it returns early with the journal kept, so that recovery can
    // go on from there.
    void Undo() {
        if (m_bHiddenView && UnmountView(m_sSiblingPath) != 0) {
            m_log("the hidden view of " + m_request.sFolder + " stays; the next start takes it");
            return;
        }
        if (m_bSwapped) {
            // Written before the names are exchanged back. With Step::Verified still on disk, a
            // crash after the exchange would leave a state recovery cannot explain; Step::Undoing
            // is accepted with the names either way round.
            m_journal.step = Step::Undoing;
            if (auto done = WriteJournal(m_request.nStateDirectory, m_journal); !done) {
                m_log(done.error());
            }
            Pause(m_request.pause, "journal-undoing");
            if (!Exchange(m_parent.Get(), m_split.sName, m_journal.sSibling)) {
                m_log("cannot swap " + m_request.sFolder + " back; the next start does");
                return;
            }
            fsync(m_parent.Get());
        }
        // After the exchange back, the folder's name leads again to the empty folder that the view
        // belongs over.
        if (m_bViewGone) {
            if (auto mounted =
                    MountView(m_request.sCoversPath + m_request.sCipher, m_sFolderPath, m_key);
                !mounted) {
                m_log("the view of " + m_request.sFolder +
                      " cannot be mounted again: " + mounted.error().sWhy);
            }
        }
        // Only an uncover's sibling holds plaintext, so only that one is scrubbed. A cover's is an
        // empty folder, its copy being in the cipher folder.
        if (m_journal.nNew != 0 && m_sibling.Valid()) {
            if (auto done = RemoveHeldTree(m_sibling.Get(), "the copy",
                                           m_operation == Operation::Uncover, m_request.pause);
                !done) {
                m_log("the copy of " + m_request.sFolder +
                      " is not yet removed: " + done.error().sWhy);
                return;
            }
            fsync(m_parent.Get());
        }
        if (m_operation == Operation::Cover) {
            m_request.pStore->Remove(m_request.sCipher);
        }
        // Last of all, once nothing is left that the journal would be needed for.
        if (m_journal.nOld != 0) {
            if (auto done = RemoveJournal(m_request.nStateDirectory, m_journal); !done) {
                m_log(done.error());
            }
        }
    }

    const ViewConversion& m_request;
    const SecureBytes& m_key;
    Operation m_operation;
    Progress& m_progress;
    const ConversionLog& m_log;
    SplitFolder m_split;
    UniqueFd m_parent;
    UniqueFd m_folder; // the tree copied: the folder (cover) or the view's root (uncover)
    // The new folder: beneath the view for a cover, the plaintext copy for an uncover.
    UniqueFd m_sibling;
    UniqueFd m_cipher;
    UniqueFd m_placeholder; // an uncover's folder beneath the view, once it is gone
    std::string m_sSiblingPath;
    std::string m_sFolderPath;
    // The plaintext tree as Begin found it.
    Snapshot m_snapshot;
    // The cipher folder as an uncover's Begin found it; not used for a cover.
    Snapshot m_cipherBefore;
    // nOld is 0 while no journal is begun, nNew is 0 while no sibling is recorded.
    Journal m_journal;
    bool m_bHiddenView = false;
    bool m_bSwapped = false;
    bool m_bViewGone = false;
};

// Packs a conversion for later. The work runs after this function has returned, so it owns the
// request and shares a copy of the key. Log lines are gathered in pLines and written by finished,
// which shares them with the work.
Deferred Run(ViewConversion conversion, const SecureBytes& key, Operation operation,
             std::uint8_t nAnswerTag, const std::string& sDone) {
    auto pKey = std::make_shared<SecureBytes>(key.Bytes());
    auto pLines = std::make_shared<std::vector<std::string>>();
    const std::string sWhere = conversion.sDevice + ": " + conversion.sFolder;
    Deferred deferred;
    deferred.work = [conversion = std::move(conversion), pKey, pLines, operation, nAnswerTag,
                     sDone]() -> Finished {
        if (!pKey->Valid()) {
            return Refusal{kirvo::status::ERROR_NOT_ENOUGH_MEMORY, "no locked memory for the key"};
        }
        const ConversionLog log = [&pLines](const std::string& sLine) { pLines->push_back(sLine); };
        if (auto done = Conversion(conversion, *pKey, operation, log).Run(); !done) {
            return done.error();
        }
        const Progress& progress = *conversion.pProgress;
        return Done{nAnswerTag, sDone + ", " + std::to_string(progress.nEntriesTotal) +
                                    " entries and " + std::to_string(progress.nBytesTotal) +
                                    " bytes converted through a view"};
    };
    deferred.abandoned = [pProgress = conversion.pProgress, sWhere] {
        Log(sWhere, Cancel(*pProgress)
                        ? ": its client hung up before the swap: the conversion is undone"
                        : ": its client hung up after the swap: the conversion goes on");
    };
    deferred.finished = [pLines, sWhere](const Finished&) {
        for (const std::string& sLine : *pLines) {
            Log(sWhere, ": ", sLine);
        }
    };
    return deferred;
}

// A view left by a killed torbixd: the files it held open in it are let go by the kernel
// shortly after it died, and until then the view is busy. Never unmounted lazily.
int UnmountLeftView(const std::string& sFolder) {
    // Only a busy view is tried again: up to 20 more times, 100 ms apart, so about two seconds in
    // all. Any other error is returned at once.
    int nError = UnmountView(sFolder);
    for (int nTry = 0; nError == -EBUSY && nTry < 20; ++nTry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        nError = UnmountView(sFolder);
    }
    return nError;
}

} // namespace

Deferred CoverThroughView(ViewConversion conversion, const SecureBytes& key) {
    return Run(std::move(conversion), key, Operation::Cover, kirvo::ZYNTag_FolderCovered,
               "covered");
}

Deferred UncoverThroughView(ViewConversion conversion, const SecureBytes& key) {
    return Run(std::move(conversion), key, Operation::Uncover, kirvo::ZYNTag_FolderUncovered,
               "uncovered");
}

// Begins a conversion's journal, before anything is made beside the folder. The sibling's name
// comes from the folder's inode, so recovery can find it even if the crash came before its own
// inode was recorded.
Result<Journal> BeginJournal(int nStateDirectory, const std::string& sDevice, Operation operation,
                             const std::string& sFolder, std::uint64_t nFolderIno) {
    Journal journal;
    journal.sVolume = sDevice;
    journal.operation = operation;
    journal.sFolder = sFolder;
    journal.nOld = nFolderIno;
    journal.sSibling = SiblingName(journal.nOld);
    // Overwriting a journal that is still there would lose the only record of how to recover the
    // earlier conversion.
    if (JournalExists(nStateDirectory, journal)) {
        return JournalRefusal("an earlier conversion of " + sFolder +
                              " is not recovered; its journal is kept");
    }
    // With 63 journals present one more is begun; with 64 it is refused.
    if (CountJournals(nStateDirectory) >= kMostJournals) {
        return JournalRefusal(std::to_string(kMostJournals) +
                              " journals are in the state directory already");
    }
    if (auto done = WriteJournal(nStateDirectory, journal); !done) {
        return JournalRefusal(done.error());
    }
    return journal;
}

// Brings an interrupted conversion to one of its two ends, the folder as it was or fully
// converted. Each error returns before the journal is removed, so the state is kept for another
// attempt.
MessageResult<void> RecoverViewConversion(const Journal& journal, int nVolumeRoot,
                                          const std::string& sVolumePath,
                                          const std::string& sCoversPath, const CoverStore& store,
                                          int nStateDirectory) {
    const SplitFolder split = SplitFolderName(journal.sFolder);
    const UniqueFd parent = OpenBeneath(nVolumeRoot, split.sParent, O_RDONLY | O_DIRECTORY);
    if (split.sName.empty() || !parent.Valid()) {
        return Unexpected("the folder above " + journal.sFolder + " cannot be opened");
    }
    // A hidden view left by the crash serves nobody. A cover's view over the folder, mounted
    // just before the crash, hides the folder the journal names: it goes too, and the cover
    // is locked until its key is added.
    const bool bCover = journal.operation == Operation::Cover;
    // True when the swap was verified, so the conversion is completed; otherwise it is undone.
    const bool bDone = journal.step == Step::Verified || journal.step == Step::Swapped;
    const std::string sSiblingPath = PathBelow(sVolumePath, split.sParent, journal.sSibling);
    const std::string sFolderPath = PathBelow(sVolumePath, split.sParent, split.sName);
    for (const MountedView& view : MountedViews(sCoversPath)) {
        if ((view.sFolder == sSiblingPath || (bCover && bDone && view.sFolder == sFolderPath)) &&
            UnmountLeftView(view.sFolder) != 0) {
            return Unexpected("the view " + view.sFolder + " cannot be unmounted");
        }
    }
    // Read only after the views are gone: a mounted view shows its own root's inode in place of
    // that of the folder beneath.
    const auto nAtName = InodeAt(parent.Get(), split.sName);
    const auto nAtSibling = InodeAt(parent.Get(), journal.sSibling);
    const bool bSwapped = nAtName == journal.nNew;
    const auto unexplained = [&] {
        return Unexpected(journal.sFolder + " and " + journal.sSibling +
                          " are not the folders the conversion journal names");
    };
    const auto openAt = [&](const std::string& sName) {
        return UniqueFd(
            ::openat(parent.Get(), sName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    // A sibling that is already gone counts as success, so a recovery that was itself interrupted
    // can run again.
    const auto removeSibling = [&](bool bScrub) -> MessageResult<void> {
        const auto nIno = InodeAt(parent.Get(), journal.sSibling);
        if (!nIno) {
            return {};
        }
        if (auto done = RemoveTree(parent.Get(), journal.sSibling, *nIno, bScrub, {}); !done) {
            return Unexpected(done.error().sWhy);
        }
        fsync(parent.Get());
        return {};
    };
    switch (journal.step) {
    case Step::Begin:
        // The sibling's inode is not recorded at this step, but nothing has been copied yet.
        // AT_REMOVEDIR removes only an empty folder, so one with contents is kept and refused.
        if (nAtSibling && unlinkat(parent.Get(), journal.sSibling.c_str(), AT_REMOVEDIR) != 0) {
            return Unexpected(journal.sSibling + " is not the empty folder this conversion made");
        }
        break;
    case Step::Copying:
    case Step::Undoing:
        // The names can be swapped here when the crash fell between the exchange and the Verified
        // journal, or between the Undoing journal and the exchange back. If they are not, a
        // sibling with another inode than the recorded one is left alone.
        if (bSwapped) {
            if (!Exchange(parent.Get(), split.sName, journal.sSibling) ||
                fsync(parent.Get()) != 0) {
                return Unexpected("the old tree of " + journal.sFolder + " cannot be swapped back");
            }
        } else if (nAtSibling && nAtSibling != journal.nNew) {
            return unexplained();
        }
        // A cover's sibling holds nothing (its copy went into the cipher folder); an
        // uncover's holds plaintext.
        if (auto done = removeSibling(!bCover); !done) {
            return done;
        }
        break;
    case Step::Verified:
    case Step::Swapped:
        // The exchange was flushed before Verified was written, so the new folder must be at the
        // name; anything else is not touched.
        if (!bSwapped) {
            return unexplained();
        }
        if (nAtSibling) {
            const UniqueFd folder = openAt(split.sName);
            const UniqueFd sibling = openAt(journal.sSibling);
            // The attribute naming the cipher folder is on the folder beneath the view: for a
            // cover the one now at the name, for an uncover the one swapped out to the sibling.
            const std::string sCipher = CipherNameOf(bCover ? folder.Get() : sibling.Get());
            const UniqueFd cipher = store.OpenCipher(sCipher);
            if (!folder.Valid() || !sibling.Valid() || !cipher.Valid()) {
                return unexplained();
            }
            // At Step::Swapped the owner and mode have been given already; giving them again could
            // overwrite what a user has changed since.
            if (journal.step == Step::Verified) {
                if (auto done = bCover ? OpenCover(sibling.Get(), folder.Get(), cipher.Get())
                                       : GiveTop(cipher.Get(), folder.Get());
                    !done) {
                    return Unexpected(done.error().sWhy);
                }
            }
            if (!bCover) {
                ::fremovexattr(sibling.Get(), kCipherAttribute);
            }
        }
        // After the swap a cover's sibling is the old plaintext tree and is scrubbed; an uncover's
        // is the empty folder that lay beneath the view.
        if (auto done = removeSibling(bCover); !done) {
            return done;
        }
        break;
    }
    // A cover undone, or an uncover done, leaves no cipher folder of the folder; the
    // folder is plain then, never a view.
    if (bCover != bDone) {
        // The other two cases keep their cipher folder: a finished cover (true, true) and an
        // undone uncover (false, false) both still have their contents in it.
        const UniqueFd folder = openAt(split.sName);
        RemoveStrayCiphers(store, journal.sFolder, folder.Get());
    }
    return RemoveJournal(nStateDirectory, journal);
}

} // namespace torbixd
