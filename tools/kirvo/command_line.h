// kirvo: a command-line host of the KIRVO library. It loads the library at run time and
// calls one export per subcommand; "kirvo demo" runs the whole round trip against a
// private torbixd.
#pragma once

#include <string>
#include <vector>

namespace kirvo_cli {

// The arguments after the program's name, as UTF-8. The exit status: 0 success, 1 a
// failed call, 2 bad usage.
int RunCommandLine(const std::vector<std::string>& arguments);

} // namespace kirvo_cli
