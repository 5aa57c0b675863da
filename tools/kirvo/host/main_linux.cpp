/*
 * Hands the arguments after the program's name to RunCommandLine.
 */
#include "cli/command_line.h"

int main(int nArgs, char** ppArgs) {
    return kirvo_cli::RunCommandLine({ppArgs + 1, ppArgs + nArgs});
}
