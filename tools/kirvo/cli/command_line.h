// kirvo: a command-line host of the KIRVO library. It loads the library at run time and
// calls one export per subcommand; "kirvo demo" runs the whole round trip against a
// private torbixd.
#pragma once

#include "cli/command_table.h"
#include "cli/output.h"

#include <optional>
#include <string>
#include <vector>

namespace kirvo_cli {

// The arguments after the program's name, as UTF-8, GNU style: options may follow the
// command and its path, --opt=VALUE and "--" work. Either what to do, or the report to
// give at once (a usage error, --help, --version).
struct Parsed {
    const Command* pCommand = nullptr;
    std::optional<Invocation> invocation;
    Report report;
    Output output = Output::kAnswer;
};
Parsed ParseCommandLine(const std::vector<std::string>& arguments);

// Parses, runs and reports; gives the exit status (see kirvo --help).
int RunCommandLine(const std::vector<std::string>& arguments);

} // namespace kirvo_cli
