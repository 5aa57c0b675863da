#include "conversion/conversion.h"

#include "base/open_beneath.h"
#include "conversion/tree_copy.h"
#include "conversion/tree_owner.h"
#include "conversion/tree_remove.h"
#include "conversion/tree_snapshot.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace torbixd {
namespace {

// Plaintext is scrubbed: a cover's old tree, an uncover's copy.
bool IsPlaintext(Operation operation, bool bOldTree) {
    return (operation == Operation::Cover) == bOldTree;
}

Refusal JournalRefusal(const std::string& sError) {
    return {kirvo::status::ERROR_WRITE_FAULT, "the conversion journal: " + sError};
}

// Journals of one client in the state directory, kept ones and those of running
// conversions, beyond which no conversion of its begins: each kept one may stand for a tree
// left on the disk, and one client's do not stop another's.
constexpr std::size_t kMostJournals = 64;

class Conversion {
public:
    Conversion(const ConversionRequest& request, ConversionTarget& target, int nStateDir,
               Progress& progress, const PausePoint& pause, const ConversionLog& log)
        : m_request(request), m_target(target), m_nStateDir(nStateDir), m_progress(progress),
          m_pause(pause), m_log(log) {
        if (request.begun) {
            m_journal = *request.begun;
            m_bJournal = true;
        }
    }

    Result<void> Run() {
        auto converted = Begin();
        if (converted) {
            converted = MakeSibling();
        }
        if (converted) {
            converted = Enter(m_progress, Phase::Copying) ? CopyAndSwap() : CancelledRefusal();
        }
        if (!converted) {
            Undo();
            return converted;
        }
        m_progress.phase = Phase::Removing;
        if (auto removed = RemoveHeldTree(m_entry.Get(), "the old tree",
                                          IsPlaintext(m_request.operation, true), m_pause);
            !removed) {
            // The folder is converted; the next start removes what is left.
            m_log("the old tree of " + m_request.sFolder +
                  " is not yet removed: " + removed.error().sWhy);
            return {};
        }
        fsync(m_parent.Get());
        Pause(m_pause, "old-removed");
        m_target.Ended(true);
        if (auto done = RemoveJournal(m_nStateDir, m_journal); !done) {
            m_log(done.error());
        }
        m_progress.phase = Phase::Done;
        Pause(m_pause, "done");
        return {};
    }

private:
    Result<void> Begin() {
        if (Cancelled(m_progress)) {
            return CancelledRefusal();
        }
        if (auto done = Open(); !done) {
            return done;
        }
        if (auto owned = CheckClientOwns(m_source.Get(), m_request.nClient, Reach::Tree); !owned) {
            return owned;
        }
        if (auto checked = m_target.CheckSource(m_source.Get()); !checked) {
            return checked;
        }
        auto snapshot = TakeSnapshot(m_source.Get(), nullptr, m_target.KeepsLinkAttributes());
        if (!snapshot) {
            return Unexpected(std::move(snapshot.error()));
        }
        m_snapshot = *snapshot;
        const Totals& totals = m_snapshot.totals;
        m_progress.nEntriesTotal = totals.nEntries;
        m_progress.nBytesTotal = totals.nBytes;
        if (auto done = CheckRoom(m_parent.Get(), totals); !done) {
            return done;
        }
        if (!m_bJournal) {
            Journal journal;
            journal.sVolume = m_request.sVolume;
            journal.sEngine = m_target.Engine();
            journal.operation = m_request.operation;
            journal.nClient = m_request.nClient;
            journal.sFolder = m_request.sFolder;
            journal.nOld = m_nEntry;
            auto begun = BeginJournal(m_nStateDir, std::move(journal));
            if (!begun) {
                return begun.error();
            }
            m_journal = std::move(*begun);
            m_bJournal = true;
        } else if (m_journal.nOld != m_nEntry) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           m_request.sFolder + " was replaced as its conversion began"};
        }
        Pause(m_pause, "journal-begin");
        return {};
    }

    Result<void> Open() {
        const SplitFolder split = SplitFolderName(m_request.sFolder);
        if (split.sName.empty()) {
            return Refusal{kirvo::status::ERROR_NOT_SUPPORTED,
                           "the volume's root cannot be converted in place"};
        }
        m_sName = split.sName;
        m_parent = OpenBeneath(m_request.nVolumeRoot, split.sParent, O_RDONLY | O_DIRECTORY);
        if (!m_parent.Valid()) {
            return ErrnoRefusal(errno, "opening the folder above " + m_request.sFolder);
        }
        m_source = m_target.OpenSource(m_parent.Get(), m_sName);
        if (!m_source.Valid()) {
            return errno == EXDEV ? Refusal{kirvo::status::ERROR_NOT_SAME_DEVICE,
                                            m_request.sFolder + " is a mount point"}
                                  : ErrnoRefusal(errno, "opening " + m_request.sFolder);
        }
        struct statx st {};
        if (!StatEntry(m_source.Get(), "", st)) {
            return ErrnoRefusal(errno, "looking at " + m_request.sFolder);
        }
        if (m_target.SourceIsEntry()) {
            m_nEntry = st.stx_ino;
            return {};
        }
        // What lies over the folder does not name it: its own entry on the volume does.
        const auto nEntry = EntryInodeAt(m_parent.Get(), m_sName);
        if (!nEntry) {
            return ErrnoRefusal(errno, "finding " + m_request.sFolder);
        }
        m_nEntry = *nEntry;
        return {};
    }

    Result<void> MakeSibling() {
        if (mkdirat(m_parent.Get(), m_journal.sSibling.c_str(), 0700) != 0) {
            return ErrnoRefusal(errno, "making the folder " + m_journal.sSibling);
        }
        Pause(m_pause, "sibling-named");
        m_sibling = OpenBeneath(m_parent.Get(), m_journal.sSibling, O_RDONLY | O_DIRECTORY);
        struct statx st {};
        if (!m_sibling.Valid() || !StatEntry(m_sibling.Get(), "", st)) {
            const int nErrno = errno;
            unlinkat(m_parent.Get(), m_journal.sSibling.c_str(), AT_REMOVEDIR);
            return ErrnoRefusal(nErrno, "opening the folder " + m_journal.sSibling);
        }
        // Whoever may write the parent may have put a folder of their own under the name:
        // the copy goes only into the one made here.
        if (st.stx_uid != geteuid()) {
            m_sibling = UniqueFd();
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           "the folder " + m_journal.sSibling + " was replaced as it was made"};
        }
        Pause(m_pause, "sibling-made");
        m_journal.nNew = st.stx_ino;
        m_journal.step = Step::Copying;
        if (auto done = WriteJournal(m_nStateDir, m_journal); !done) {
            return JournalRefusal(done.error());
        }
        Pause(m_pause, "journal-copying");
        return m_target.PrepareSibling(m_sibling.Get());
    }

    static Refusal CancelledRefusal() {
        return {kirvo::status::ERROR_OPERATION_ABORTED,
                "its client hung up before the swap; undone"};
    }

    // The copy stays closed (root's, mode 0700) until the old tree has been checked after
    // the swap: until then a write through the folder's name fails rather than going into a
    // tree that an undone swap would remove.
    Result<void> CopyAndSwap() {
        if (auto done = Copy(); !done) {
            return done;
        }
        if (!Enter(m_progress, Phase::Flushing)) {
            return CancelledRefusal();
        }
        m_destination = UniqueFd();
        if (auto closed = m_target.CloseDestination(); !closed) {
            return closed;
        }
        m_bDestinationOpen = false;
        if (syncfs(m_sibling.Get()) != 0) {
            return ErrnoRefusal(errno, "flushing the copy");
        }
        Pause(m_pause, "copy-flushed");
        if (auto done = Recheck(false); !done) {
            return done;
        }
        Pause(m_pause, "checked");
        if (auto done = TakeEntry(); !done) {
            return done;
        }
        if (!Enter(m_progress, Phase::Swapping)) {
            return CancelledRefusal();
        }
        if (!Exchange(m_parent.Get(), m_sName, m_journal.sSibling)) {
            return ErrnoRefusal(errno, "swapping in the copy");
        }
        m_bSwapped = true;
        Pause(m_pause, "exchanged");
        // Whoever may write the parent may have moved the copy aside and put a folder of
        // their own under its name: the swap must have moved the two trees held here.
        if (InodeAt(m_parent.Get(), m_sName) != m_journal.nNew ||
            InodeAt(m_parent.Get(), m_journal.sSibling) != m_journal.nOld) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           "the copy of " + m_request.sFolder + " was replaced before the swap"};
        }
        // A change that slipped in before the swap is caught now, and the swap undone. A
        // source let go before the swap was checked as it went.
        if (m_target.SourceIsEntry()) {
            if (auto done = Recheck(true); !done) {
                return done;
            }
        }
        if (fsync(m_parent.Get()) != 0) {
            return ErrnoRefusal(errno, "flushing the swap");
        }
        m_journal.step = Step::Verified;
        if (auto done = WriteJournal(m_nStateDir, m_journal); !done) {
            return JournalRefusal(done.error());
        }
        Pause(m_pause, "journal-verified");
        if (auto done = m_target.OpenCopy(m_entry.Get(), m_sibling.Get()); !done) {
            return done;
        }
        m_target.Opened(m_log);
        Pause(m_pause, "opened");
        m_journal.step = Step::Swapped;
        if (auto done = WriteJournal(m_nStateDir, m_journal); !done) {
            // Opened: the copy holds what is written now. The next start removes the old tree.
            m_log(done.error());
        }
        Pause(m_pause, "journal-swapped");
        return {};
    }

    Result<void> Copy() {
        auto destination = m_target.OpenDestination(m_sibling.Get(), m_journal.sSibling);
        if (!destination) {
            return destination.error();
        }
        m_destination = std::move(*destination);
        m_bDestinationOpen = true;
        if (auto done =
                CopyTree(m_source.Get(), m_destination.Get(), m_snapshot, m_progress, m_pause);
            !done) {
            return Cancelled(m_progress) ? CancelledRefusal() : done;
        }
        if (m_target.GivesTopAttributesInTheCopy()) {
            return CopyTopAttributes(m_source.Get(), m_destination.Get());
        }
        return {};
    }

    // The entry the swap moves: the source itself, or what lies beneath a source that is
    // let go first. It must be the entry the journal names.
    Result<void> TakeEntry() {
        if (m_target.SourceIsEntry()) {
            m_entry = std::move(m_source);
            return {};
        }
        m_source = UniqueFd();
        // Put back on undo even when the release failed halfway: the target knows how far.
        m_bSourceReleased = true;
        if (auto released = m_target.ReleaseSource(); !released) {
            return released;
        }
        Pause(m_pause, "source-released");
        m_entry = OpenBeneath(m_parent.Get(), m_sName, O_RDONLY | O_DIRECTORY | O_NOATIME);
        struct statx st {};
        if (!m_entry.Valid() || !StatEntry(m_entry.Get(), "", st) || st.stx_ino != m_journal.nOld) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           m_request.sFolder + " was replaced as it was converted"};
        }
        return {};
    }

    // Before the swap and after it, while the old tree is still there: a process that
    // holds one of its files open for writing could write into it after this check, and
    // what it wrote would go with the old tree, so it is looked for too.
    Result<void> Recheck(bool bTopRenamed) {
        const int nTop = bTopRenamed ? m_entry.Get() : m_source.Get();
        WriterProbe probe;
        auto now = TakeSnapshot(nTop, &probe);
        // A source over the folder is let go, never lazily, before the swap: a file open
        // in it stops that instead.
        if (!probe.Works() && !bTopRenamed && m_target.SourceIsEntry()) {
            m_log("the filesystem takes no leases: files held open for writing are not seen");
        }
        if (!now) {
            return Unexpected(std::move(now.error()));
        }
        return CompareSnapshots(m_snapshot, *now, bTopRenamed);
    }

    // Back to the original: swapped back if need be, the source put back, the copy removed
    // wherever it is now, the journal last. Whatever cannot be undone here keeps the
    // journal for the next start.
    void Undo() {
        if (m_bDestinationOpen) {
            m_destination = UniqueFd();
            if (auto closed = m_target.CloseDestination(); !closed) {
                m_log("the copy of " + m_request.sFolder +
                      " cannot be let go: " + closed.error().sWhy + "; the next start does");
                return;
            }
        }
        if (m_bSwapped) {
            m_journal.step = Step::Undoing;
            if (auto done = WriteJournal(m_nStateDir, m_journal); !done) {
                m_log(done.error());
            }
            Pause(m_pause, "journal-undoing");
            if (!Exchange(m_parent.Get(), m_sName, m_journal.sSibling) ||
                InodeAt(m_parent.Get(), m_sName) != m_journal.nOld) {
                m_log("cannot swap " + m_request.sFolder + " back; the next start does");
                return;
            }
            fsync(m_parent.Get());
        }
        if (m_bSourceReleased) {
            m_target.RestoreSource(m_log);
        }
        if (m_journal.nNew != 0 && m_sibling.Valid()) {
            if (auto done = RemoveHeldTree(m_sibling.Get(), "the copy",
                                           IsPlaintext(m_request.operation, false), m_pause);
                !done) {
                m_log("the partial copy of " + m_request.sFolder +
                      " is not yet removed: " + done.error().sWhy);
                return;
            }
            fsync(m_parent.Get());
        }
        m_target.Ended(false);
        if (m_bJournal) {
            if (auto done = RemoveJournal(m_nStateDir, m_journal); !done) {
                m_log(done.error());
            }
        }
    }

    const ConversionRequest& m_request;
    ConversionTarget& m_target;
    int m_nStateDir;
    Progress& m_progress;
    const PausePoint& m_pause;
    const ConversionLog& m_log;
    UniqueFd m_parent;
    UniqueFd m_source;      // the tree copied
    UniqueFd m_entry;       // the folder's own entry, once the swap is near
    UniqueFd m_sibling;     // the copy's folder
    UniqueFd m_destination; // where the copy is written, while it is
    std::string m_sName;
    std::uint64_t m_nEntry = 0;
    Snapshot m_snapshot;
    Journal m_journal;
    bool m_bJournal = false;
    bool m_bDestinationOpen = false;
    bool m_bSourceReleased = false;
    bool m_bSwapped = false;
};

// After a crash at "verified": the copy under the folder's name is given the old tree's
// attributes, and the journal moves on so that they are never given twice.
MessageResult<void> OpenCopyAgain(int nParent, const std::string& sName, const Journal& journal,
                                  ConversionTarget& target, int nStateDir) {
    const UniqueFd copy = OpenBeneath(nParent, sName, O_RDONLY | O_DIRECTORY);
    const UniqueFd old = OpenBeneath(nParent, journal.sSibling, O_RDONLY | O_DIRECTORY | O_NOATIME);
    struct statx stCopy {};
    struct statx stOld {};
    if (!copy.Valid() || !old.Valid() || !StatEntry(copy.Get(), "", stCopy) ||
        !StatEntry(old.Get(), "", stOld) || stCopy.stx_ino != journal.nNew ||
        stOld.stx_ino != journal.nOld) {
        return Unexpected(journal.sFolder + " and " + journal.sSibling +
                          " changed as they were opened");
    }
    if (auto done = target.OpenCopy(old.Get(), copy.Get()); !done) {
        return Unexpected("the copy of " + journal.sFolder +
                          " cannot be opened: " + done.error().sWhy);
    }
    Journal swapped = journal;
    swapped.step = Step::Swapped;
    return WriteJournal(nStateDir, swapped);
}

} // namespace

UniqueFd ConversionTarget::OpenSource(int nParent, const std::string& sName) {
    return OpenBeneath(nParent, sName, O_RDONLY | O_DIRECTORY | O_NOATIME);
}

Result<UniqueFd> ConversionTarget::OpenDestination(int nSibling, const std::string& sSibling) {
    UniqueFd destination(fcntl(nSibling, F_DUPFD_CLOEXEC, 0));
    if (!destination.Valid()) {
        return ErrnoRefusal(errno, "opening the folder " + sSibling);
    }
    return destination;
}

Result<Journal> BeginJournal(int nStateDir, Journal journal) {
    journal.sSibling = SiblingName(journal.nOld);
    journal.nNew = 0;
    journal.step = Step::Begin;
    // A kept journal stands for work the next start finishes; it is never written over,
    // and there are never more than a bounded number of them.
    if (JournalExists(nStateDir, journal)) {
        return JournalRefusal("an earlier conversion of " + journal.sFolder +
                              " is not recovered; its journal " + JournalFileName(journal) +
                              " is kept");
    }
    if (CountJournals(nStateDir, journal.nClient) >= kMostJournals) {
        return JournalRefusal("uid " + std::to_string(journal.nClient) + " has " +
                              std::to_string(kMostJournals) +
                              " journals in the state directory already");
    }
    if (auto done = WriteJournal(nStateDir, journal); !done) {
        return JournalRefusal(done.error());
    }
    return journal;
}

Result<void> Convert(const ConversionRequest& request, ConversionTarget& target, int nStateDir,
                     Progress& progress, const PausePoint& pause, const ConversionLog& log) {
    auto converted = Conversion(request, target, nStateDir, progress, pause, log).Run();
    // What its workers took (their arenas, a large folder's names) goes back to the
    // system: torbixd does not keep the footprint of the largest tree it converted.
    malloc_trim(0);
    return converted;
}

MessageResult<void> RecoverConversion(const Journal& journal, ConversionTarget& target,
                                      int nVolumeRoot, int nStateDir, const PausePoint& pause) {
    const SplitFolder split = SplitFolderName(journal.sFolder);
    const UniqueFd parent = OpenBeneath(nVolumeRoot, split.sParent, O_RDONLY | O_DIRECTORY);
    if (split.sName.empty() || !parent.Valid()) {
        return Unexpected("the folder above " + journal.sFolder + " cannot be opened");
    }
    if (auto cleared = target.TakeAwayLeftovers(journal); !cleared) {
        return cleared;
    }
    // The entries themselves, beneath whatever may still be mounted over the folder.
    const auto nAtName = EntryInodeAt(parent.Get(), split.sName);
    const auto nAtSibling = EntryInodeAt(parent.Get(), journal.sSibling);
    const bool bUnswapped = nAtName == journal.nOld && (!nAtSibling || nAtSibling == journal.nNew);
    const bool bSwapped = nAtName == journal.nNew && nAtSibling == journal.nOld;
    const auto unexplained = [&] {
        return Unexpected(journal.sFolder + " and " + journal.sSibling +
                          " are not the folders the conversion journal names");
    };
    // Only a tree known to hold nothing that the other lacks goes: the copy before the old
    // tree was checked after the swap (closed till then, nothing was written into it), the
    // old tree after.
    std::uint64_t nRemove = 0;
    bool bOldTree = false;
    switch (journal.step) {
    case Step::Begin:
        // At most an empty folder that the copy never entered.
        if (nAtSibling && unlinkat(parent.Get(), journal.sSibling.c_str(), AT_REMOVEDIR) != 0) {
            return Unexpected(journal.sSibling + " is not the empty folder this conversion made");
        }
        break;
    case Step::Copying:
    case Step::Undoing:
        if (bSwapped) {
            // The old tree, with every write made to it, goes back under the folder's name.
            if (!Exchange(parent.Get(), split.sName, journal.sSibling) ||
                fsync(parent.Get()) != 0) {
                return Unexpected("the old tree of " + journal.sFolder + " cannot be swapped back");
            }
            Pause(pause, "swapped-back");
        } else if (!bUnswapped) {
            return unexplained();
        }
        nRemove = journal.nNew;
        break;
    case Step::Verified:
        if (nAtName == journal.nNew && !nAtSibling) {
            break; // the old tree goes only once the copy is open
        }
        if (!bSwapped) {
            return unexplained();
        }
        if (auto done = OpenCopyAgain(parent.Get(), split.sName, journal, target, nStateDir);
            !done) {
            return done;
        }
        Pause(pause, "opened");
        nRemove = journal.nOld;
        bOldTree = true;
        break;
    case Step::Swapped:
        if (nAtName != journal.nNew || (nAtSibling && nAtSibling != journal.nOld)) {
            return unexplained();
        }
        nRemove = journal.nOld;
        bOldTree = true;
        break;
    }
    if (nRemove != 0) {
        if (auto done = RemoveTree(parent.Get(), journal.sSibling, nRemove,
                                   IsPlaintext(journal.operation, bOldTree), pause);
            !done) {
            return Unexpected(done.error().sWhy);
        }
        if (fsync(parent.Get()) != 0) {
            return Unexpected("flushing the folder above " + journal.sFolder);
        }
    }
    target.Ended(journal.step == Step::Verified || journal.step == Step::Swapped);
    return RemoveJournal(nStateDir, journal);
}

} // namespace torbixd
