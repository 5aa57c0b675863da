// Whether a client that is not root could itself change every entry that a conversion of
// its folder moves: it must own each one, as the kernel asks of whoever changes an
// entry's attributes. Root needs no such check.
#pragma once

#include "base/result.h"

#include <string>
#include <sys/types.h>

namespace torbixd {

// ERROR_ACCESS_DENIED naming the first entry below the open folder nTop (the top itself
// included) that nClient does not own. Never follows a link nor enters another mount, and
// reads folders with O_NOATIME.
Result<void> CheckTreeOwner(int nTop, uid_t nClient);

} // namespace torbixd
