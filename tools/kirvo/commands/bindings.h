// Keys bound with Clevis to Tang servers and the TPM, kept in the bindings directory, so
// that a key opens its folders at boot exactly where enough of its pins answer. Linux's
// alone: kirvo.exe says so.
#pragma once

#include "invocation.h"
#include "report.h"

namespace kirvo_cli {

Report RunBind(const Invocation& invocation);
Report RunUnlock(const Invocation& invocation);
Report RunBindings(const Invocation& invocation);
Report RunUnbind(const Invocation& invocation);

} // namespace kirvo_cli
