/*
 * Starts the signal watch before running the arguments, program name excluded.
 */
#include "cli/command_line.h"
#include "host/ending_signals.h"

int main(int nArgs, char** ppArgs) {
    kirvo_cli::WatchEndingSignals();
    return kirvo_cli::RunCommandLine({ppArgs + 1, ppArgs + nArgs});
}
