// Covering an empty folder on a gocryptfs volume: its cipher folder is made, initialised
// and given the folder's owner and mode, and the folder names it. Journalled as a cover,
// so that a crash before the folder names its cipher folder leaves no cipher folder that
// nothing explains; recovery removes it, and the folder is plain.
#pragma once

#include "base/result.h"
#include "base/secure_bytes.h"
#include "conversion/progress.h"
#include "gocryptfs/cover_store.h"

#include <cstdint>
#include <span>
#include <string>

namespace torbixd {

struct EmptyCover {
    int nFolder;         // the folder, open
    std::string sFolder; // below the volume root, "/a/b"
    std::uint32_t nKey;
    std::span<const std::uint8_t> blob;
    std::string sCoversPath; // the covers folder's path, with its last '/'
    std::string sDevice;
    int nStateDirectory;
    PausePoint pause;
};

// The cipher folder the folder now names, its view not yet mounted; on a refusal nothing
// of the cover is left.
Result<CipherFolder> CoverEmptyFolder(CoverStore& store, const EmptyCover& cover,
                                      const SecureBytes& key);

// Takes back a cover whose view could not be mounted: the folder is plain again.
void UndoEmptyCover(const CoverStore& store, int nFolder, const std::string& sCipher);

} // namespace torbixd
