// Converting a folder that holds files in place: its tree is copied into a hidden
// sibling (which a cover gives the encryption policy first), checked, swapped in with
// one renameat2(RENAME_EXCHANGE), the old tree checked again, the copy opened to its
// owner, and the old tree removed. Each step is written to the conversion's journal before
// it is taken, so that after a crash RecoverConversion makes the folder wholly the old one
// (with every write made to it) or wholly the new one and removes the other.
#pragma once

#include "base/result.h"
#include "conversion/conversion_journal.h"
#include "conversion/progress.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torbixd {

struct ConversionRequest {
    int nVolumeRoot = -1; // the volume's mount point, open
    std::string sVolume;  // the volume's name, for the journal
    std::string sFolder;  // below the root: "/a/b", not the root itself
    Operation operation = Operation::Cover;
    // Called with the empty sibling before anything goes into it: a cover sets the
    // policy there. A refusal ends the conversion.
    std::function<Result<void>(int nSibling)> prepareSibling;
    // Attributes of the folder itself that the copy leaves behind: the user blob, which a
    // cover sets on the copy itself and an uncover drops.
    std::vector<std::string> dropTopAttributes;
};

using ConversionLog = std::function<void(const std::string&)>;

// Nothing when the folder has been converted. A refusal leaves the folder as it was and
// no copy behind, wherever the copy was moved. State directory: where the journal goes;
// a journal kept there for the folder, or 64 journals, refuse the conversion.
Result<void> Convert(const ConversionRequest& request, int nStateDir, Progress& progress,
                     const PausePoint& pause, const ConversionLog& log);

// Finishes or undoes the conversion a journal describes, on the volume whose root is
// open as nVolumeRoot, and removes the journal. An error text, and the journal kept,
// when something is found that the journal does not explain: nothing is touched then.
// dropTopAttributes: as in the request, for a copy opened at recovery.
MessageResult<void> RecoverConversion(const Journal& journal, int nVolumeRoot, int nStateDir,
                                      const std::vector<std::string>& dropTopAttributes,
                                      const PausePoint& pause);

} // namespace torbixd
