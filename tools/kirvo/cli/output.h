// How a report is shown: an answer line, nothing, or one JSON object on standard output,
// and a one-line reason on standard error when it failed.
#pragma once

#include "commands/report.h"

namespace kirvo_cli {

enum class Output { kAnswer, kQuiet, kJson };

// Writes the report and gives the exit status: the report's, or 1 when what belongs on
// standard output could not be written (closed, full) although the run succeeded.
int Emit(const Report& report, Output output);

} // namespace kirvo_cli
