// Converting a folder that holds files on a gocryptfs volume, with the conversion
// engine's pieces and journal (conversion/): a cover copies the tree into the view of a new
// cipher folder mounted on the hidden sibling (root's, 0700, beside the folder), checks
// it, unmounts that view, swaps the sibling, now the empty folder that names the cipher
// folder, in for the folder, checks the old tree again, mounts the view over the folder
// and scrubs the old tree. An uncover copies from the view over the folder into a plain
// hidden sibling, checks it, unmounts the view (refused while files are open in it),
// checks the cipher folder unchanged, swaps the copy in and removes the cipher folder.
// The journal's "old" is the folder's inode (a cover) or the view's root (an uncover);
// the cipher folder is found by the covered folder its attribute names.
#pragma once

#include "base/result.h"
#include "base/secure_bytes.h"
#include "conversion/conversion_journal.h"
#include "conversion/progress.h"
#include "driver/volume_backend.h"
#include "gocryptfs/cover_store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace torbixd {

struct ViewConversion {
    int nVolumeRoot;
    std::string sVolumePath; // the volume's mount point, without its last '/'
    std::string sCoversPath; // the covers folder's path, with its last '/'
    const CoverStore* pStore;
    std::string sDevice;
    int nStateDirectory;
    std::string sFolder; // below the volume root, "/a/b"
    std::string sCipher; // the cipher folder's name in the store
    std::shared_ptr<Progress> pProgress;
    uid_t nClient; // anyone but root must own every entry moved
    Journal begun; // a cover's, written before its cipher folder was made
    PausePoint pause;
};

// The journal of a conversion about to begin, written; refused when the folder has one
// kept or the state directory holds too many. A cover's is written before its cipher
// folder is made, so that a crash in between leaves nothing the journal does not explain.
Result<Journal> BeginJournal(int nStateDirectory, const std::string& sDevice, Operation operation,
                             const std::string& sFolder, std::uint64_t nFolderIno);

// The cipher folder is made and initialised already, and names sFolder.
Deferred CoverThroughView(ViewConversion conversion, const SecureBytes& key);
// The view of sCipher is mounted over the folder; key opens it again should it be undone.
Deferred UncoverThroughView(ViewConversion conversion, const SecureBytes& key);

// At start, before the views are taken back: finishes or undoes the conversion the
// journal describes, and removes the journal; an error text, the journal kept, when what
// is found is not what the journal explains. A cover finished here is locked until its
// key is added.
MessageResult<void> RecoverViewConversion(const Journal& journal, int nVolumeRoot,
                                          const std::string& sVolumePath,
                                          const std::string& sCoversPath, const CoverStore& store,
                                          int nStateDirectory);

} // namespace torbixd
