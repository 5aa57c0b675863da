// Converting a folder that holds files in place: its tree is copied into a hidden
// sibling (which a back end readies first), checked, swapped in with one
// renameat2(RENAME_EXCHANGE), the old tree checked again, the copy opened to its owner,
// and the old tree removed. Each step is written to the conversion's journal before it is
// taken, so that after a crash RecoverConversion makes the folder wholly the old one (with
// every write made to it) or wholly the new one and removes the other.
#pragma once

#include "base/result.h"
#include "base/unique_fd.h"
#include "conversion/conversion_journal.h"
#include "conversion/progress.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace torbixd {

using ConversionLog = std::function<void(const std::string&)>;

// What a back end makes of a conversion of its own: how the sibling is readied, where the
// copy is written, and what opening the copy and ending the conversion mean to it. The
// engine calls these from its thread, in order; a refusal from any of them undoes the
// conversion. Recovery after a crash calls OpenCopy, TakeAwayLeftovers and Ended only.
class ConversionTarget {
public:
    virtual ~ConversionTarget() = default;

    // Written in the journal: a journal is recovered by the engine that wrote it alone.
    virtual const char* Engine() const = 0;

    // Whether the tree copied is the folder's own entry, or something over it (a view).
    virtual bool SourceIsEntry() const { return true; }
    // The tree to copy, sName in nParent, or invalid with errno: the folder itself, never
    // through a link or into another mount.
    virtual UniqueFd OpenSource(int nParent, const std::string& sName);
    // Whether the copy keeps extended attributes on symbolic links; a tree with one is
    // refused before anything is copied where it does not.
    virtual bool KeepsLinkAttributes() const { return true; }
    // Before anything is written: whether the tree reads as what it holds.
    virtual Result<void> CheckSource(int /*nSource*/) { return {}; }
    // The sibling, made empty, root's and 0700, before anything goes into it.
    virtual Result<void> PrepareSibling(int /*nSibling*/) { return {}; }
    // Whether the copy's top, as it is written, takes the folder's own extended attributes
    // but its ACLs: where only the destination can keep them (a view's root), not OpenCopy.
    virtual bool GivesTopAttributesInTheCopy() const { return false; }
    // Where the copy is written: the sibling itself.
    virtual Result<UniqueFd> OpenDestination(int nSibling, const std::string& sSibling);
    // The copy is written and the engine has let the destination go: all of it is to be on
    // the sibling once this returns. Undo calls it too while the destination is open.
    virtual Result<void> CloseDestination() { return {}; }
    // A source that is not the folder's entry, let go by the engine after the check
    // before the swap: nothing may write the tree from here on, and what it wrote is
    // checked unchanged. RestoreSource puts back as much as was let go, even by a release
    // that failed, when the conversion is undone.
    virtual Result<void> ReleaseSource() { return {}; }
    virtual void RestoreSource(const ConversionLog& /*log*/) {}
    // Gives the copy nNew, now under the folder's name, what the folder showed; nOld is
    // the old entry under the sibling's name. At recovery too, and then perhaps twice.
    virtual Result<void> OpenCopy(int nOld, int nNew) = 0;
    // Once the copy is open, in a running conversion only.
    virtual void Opened(const ConversionLog& /*log*/) {}
    // Before a recovery looks at the two names: takes away what a crash left over them.
    virtual MessageResult<void> TakeAwayLeftovers(const Journal& /*journal*/) { return {}; }
    // The conversion has ended: done (bConverted) or undone, the other tree gone.
    virtual void Ended(bool /*bConverted*/) {}
};

struct ConversionRequest {
    int nVolumeRoot = -1; // the volume's mount point, open
    std::string sVolume;  // the volume's name, for the journal
    std::string sFolder;  // below the root: "/a/b", not the root itself
    Operation operation = Operation::Cover;
    uid_t nClient = 0; // anyone but root must own every entry moved
    // A journal begun already (BeginJournal), when the back end made something for the
    // conversion before it runs: a refusal removes it.
    std::optional<Journal> begun;
};

// The journal of a conversion about to begin, written at its first step, with its sibling
// named; refused when the folder has a journal kept or the state directory holds too
// many. journal names the volume, engine, operation, folder and its entry's inode.
Result<Journal> BeginJournal(int nStateDir, Journal journal);

// Nothing when the folder has been converted. A refusal leaves the folder as it was and
// no copy behind, wherever the copy was moved, and no journal unless what is left needs
// the next start to finish it.
Result<void> Convert(const ConversionRequest& request, ConversionTarget& target, int nStateDir,
                     Progress& progress, const PausePoint& pause, const ConversionLog& log);

// Finishes or undoes the conversion a journal of target's engine describes, on the volume
// whose root is open as nVolumeRoot, and removes the journal. An error text, and the
// journal kept, when something is found that the journal does not explain: nothing is
// touched then.
MessageResult<void> RecoverConversion(const Journal& journal, ConversionTarget& target,
                                      int nVolumeRoot, int nStateDir, const PausePoint& pause);

} // namespace torbixd
