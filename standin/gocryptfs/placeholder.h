// What lies on a locked folder of a gocryptfs volume: its cipher folder, bound read-only
// (and nosuid, nodev), so that the folder shows encrypted names as a locked fscrypt folder
// does, and every write into it fails (EROFS) instead of landing on the disk in plaintext.
// Mounted by descriptor, recorded before it is attached, and checked after it as a view is.
#pragma once

#include "base/result.h"
#include "gocryptfs/cover_store.h"
#include "gocryptfs/views.h"

namespace torbixd {

// Puts the placeholder on the cover's folder, opened below the volume root and found to
// name its cipher folder and to hold nothing: files written there before would be hidden.
Result<void> PlacePlaceholder(ViewRecords& records, int nVolumeRoot, const CoverStore& store,
                              const CipherFolder& cipher);

} // namespace torbixd
