// Another program run as a child of kirvo: its arguments handed over as they are, with no
// shell between, its standard input fed from memory and its standard output taken piece
// by piece, so that what it is given or gives back (a key) never touches a file, the
// command line or the environment.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kirvo_cli {

struct ChildRun {
    int nExit = -1;     // its exit status; -1 when it did not start, was killed or timed out
    std::string sError; // its standard error, or why it did not start or was stopped
};

// Runs arguments[0] (an absolute path) with the arguments and kirvo's environment. Each
// piece of its standard output goes to onOutput, in a buffer wiped after each; onOutput
// answering false, or nSeconds passing, kills it.
ChildRun RunChild(const std::vector<std::string>& arguments, std::span<const char> input,
                  const std::function<bool(const char*, std::size_t)>& onOutput, int nSeconds);

} // namespace kirvo_cli
