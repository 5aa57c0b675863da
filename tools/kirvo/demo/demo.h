// kirvo demo: the whole round trip against a private torbixd, narrated step by step.
// torbixd is the Linux stand-in for the driver, so Windows has no demo.
#pragma once

#include "commands/invocation.h"
#include "commands/report.h"

namespace kirvo_cli {

// The demo's synopsis and line in the usage text, and its own usage.
extern const char* const kDemoSynopsis;
extern const char* const kDemoSummary;
extern const char* const kDemoUsage;

// Loads the library (the file given, else the default) and runs the round trip with
// torbixd (the file given, else the one beside this program). Exit status 0 when every
// step gave what it should, else 1; 2 where there is no demo.
Report RunDemo(const Invocation& invocation);

} // namespace kirvo_cli
