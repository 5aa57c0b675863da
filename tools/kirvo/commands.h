// One subcommand run: its inputs read and checked, its export called with the trace
// captured, and the answer or the reason of its failure.
#pragma once

#include "command_line.h"
#include "report.h"

namespace kirvo_cli {

Report RunCommand(const Invocation& invocation);

} // namespace kirvo_cli
