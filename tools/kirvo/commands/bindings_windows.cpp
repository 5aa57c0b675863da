/*
 * Answers all four binding commands with one failure that names the command given, opening no
 * store and running no other program.
 */
#include "bindings.h"

namespace kirvo_cli {
namespace {

Report NotHere(const Invocation& invocation) {
    Report report;
    // The code is std::nullopt because no system call failed.
    return Fail(
        report,
        {std::nullopt, invocation.sCommand + ": Clevis bindings are kirvo's on Linux alone"},
        kExitFailed);
}

} // namespace

Report RunBind(const Invocation& invocation) {
    return NotHere(invocation);
}

Report RunUnlock(const Invocation& invocation) {
    return NotHere(invocation);
}

Report RunBindings(const Invocation& invocation) {
    return NotHere(invocation);
}

Report RunUnbind(const Invocation& invocation) {
    return NotHere(invocation);
}

} // namespace kirvo_cli
