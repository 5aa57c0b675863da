/*
 * Takes the place of the demo on Windows, where it cannot run: the help texts say so, and RunDemo
 * starts nothing.
 */
#include "demo.h"

#include <cstdio>

namespace kirvo_cli {

const char* const kDemoSummary =
    "  demo                           not available on Windows: it starts torbixd, the\n"
    "                                 Linux stand-in for the driver\n";

const char* const kDemoUsage =
    "usage: kirvo demo\n"
    "Not available on Windows: the demo starts torbixd, the Linux stand-in for the driver,\n"
    "and runs the whole round trip against it. Exit status 2.\n";

// The arguments are ignored; the 2 returned is the exit status that kDemoUsage promises.
int RunDemo(const std::optional<std::string>&, const std::optional<std::string>&, bool) {
    std::fputs("kirvo: demo is not available on Windows: it starts torbixd, the Linux stand-in "
               "for the driver\n",
               stderr);
    return 2;
}

} // namespace kirvo_cli
