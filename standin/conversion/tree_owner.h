// The one rule on who may change a cover: root may act on any folder; anyone else only on
// a folder it owns, and for a conversion, which moves every entry, only on a tree whose
// every entry it owns, as the kernel asks of whoever changes an entry's attributes. Every
// back end applies it to the folder as it opened it, with the peer's uid.
#pragma once

#include "base/result.h"

#include <string>
#include <sys/types.h>

namespace torbixd {

enum class Reach {
    Folder, // covering or uncovering an empty folder, changing a cover
    Tree,   // converting a folder that holds files
};

// ERROR_ACCESS_DENIED naming an entry of the open folder nTop (the top itself first) that
// nClient does not own. Never follows a link nor enters another mount, and
// reads folders with O_NOATIME.
Result<void> CheckClientOwns(int nTop, uid_t nClient, Reach reach);

} // namespace torbixd
