// One function per command: its inputs read and checked, so that nothing is called with
// what cannot be right, then its export called.
#pragma once

#include "invocation.h"
#include "report.h"

namespace kirvo_cli {

Report RunAddKey(const Invocation& invocation);
Report RunDelKey(const Invocation& invocation);
Report RunDeleteAllKeys(const Invocation& invocation);
Report RunCover(const Invocation& invocation);
Report RunUncover(const Invocation& invocation);
Report RunStatus(const Invocation& invocation);

} // namespace kirvo_cli
