// What every back end that opens a client's folder answers alike: why the folder could not
// be opened, the nearest folder that is there, and what a folder holds.
#pragma once

#include "base/refusal.h"
#include "base/result.h"
#include "base/unique_fd.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace torbixd {

// Why a folder could not be opened (errno of the open), as the client is told: the shared
// errno map's code, but for a step that is not a folder or a link torbixd will not follow,
// which say more.
Refusal OpenRefusal(int nError);

// The folder sPath below the root nRoot, or where it is not there the nearest folder
// above it that is, with sPath set to the folder opened: what would be made there is
// under what covers that one. The refusal of the open that failed otherwise.
Result<UniqueFd> OpenNearestFolder(int nRoot, std::string& sPath);

// Whether the open folder holds no names but those allowed, read without moving its
// access time.
Result<bool> HoldsOnly(int nFolder, std::initializer_list<std::string_view> allowed = {});

} // namespace torbixd
