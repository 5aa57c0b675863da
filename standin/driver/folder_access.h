// What every back end that opens a client's folder answers alike: why the folder could not
// be opened, and whether the client may change it.
#pragma once

#include "base/refusal.h"
#include "base/result.h"

#include <sys/types.h>

namespace torbixd {

// Why a folder could not be opened (errno of the open), as the client is told: the shared
// errno map's code, but for a step that is not a folder or a link torbixd will not follow,
// which say more.
Refusal OpenRefusal(int nError);

// Root may cover or uncover any folder; anyone else only its own, the rule the kernel
// applies to whoever sets a folder's policy. nFolder is the folder torbixd has opened.
Result<void> CheckOwner(int nFolder, uid_t nClient);

} // namespace torbixd
