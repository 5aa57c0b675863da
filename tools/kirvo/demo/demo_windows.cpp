/*
 * Answers the demo command on Windows with a refusal: RunDemo ignores its invocation, starts
 * nothing, and passes an empty report, ERROR_INVALID_PARAMETER with a message, and the usage exit
 * code to Fail, whose result it returns.
 */
#include "demo.h"

#include "protocol/status_codes.h"

namespace kirvo_cli {

using namespace kirvo::status;

const char* const kDemoSynopsis = "demo";
const char* const kDemoSummary =
    "not available on Windows: it starts torbixd, the\nLinux stand-in for the driver";

const char* const kDemoUsage =
    "usage: kirvo demo\n"
    "Not available on Windows: the demo starts torbixd, the Linux stand-in for the driver,\n"
    "and runs the whole round trip against it. Exit status 2.\n";

Report RunDemo(const Invocation&) {
    Report report;
    return Fail(report,
                {ERROR_INVALID_PARAMETER,
                 "demo is not available on Windows: it starts torbixd, the "
                 "Linux stand-in for the driver"},
                kExitUsage);
}

} // namespace kirvo_cli
