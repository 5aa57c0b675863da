/*
 * Turns a finished report into text for standard output and, outside JSON, a reason on standard
 * error, then settles the exit status by whether that text got out.
 */
#include "output.h"

#include "host/host_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kirvo_cli {
namespace {

// Standard output gets exactly this text or the run fails.
bool WriteOut(const std::string& sText) {
    // Sets errno by hand because Emit builds its message from it.
    if (!StdoutIsOpen()) {
        errno = EBADF;
        return false;
    }
    const bool bWritten = std::fwrite(sText.data(), 1, sText.size(), stdout) == sText.size();
    // Flushes even after a short write; a full disk may show only here, once the buffer is
    // emptied.
    return std::fflush(stdout) == 0 && bWritten;
}

} // namespace

int Emit(const Report& report, Output output) {
    std::string sOut;
    if (output == Output::kJson) {
        sOut = JsonText(ReportJson(report)) + "\n";
    } else if (!report.sText.empty()) {
        sOut = report.sText;
    } else if (!report.failure && output == Output::kAnswer && report.answer) {
        sOut = (report.path ? *report.path + ": " : std::string()) + *report.answer + "\n";
    }
    if (output != Output::kJson && report.failure) {
        std::fprintf(stderr, "kirvo: %s\n", report.failure->sMessage.c_str());
        if (report.bUsage) {
            std::fputs("Try 'kirvo --help'.\n", stderr);
        }
    }
    if (sOut.empty() || WriteOut(sOut)) {
        return report.nExit;
    }
    std::fprintf(stderr, "kirvo: cannot write to standard output: %s\n", std::strerror(errno));
    // A status such as 3 is kept; only success becomes a failure.
    return report.nExit != kExitSuccess ? report.nExit : kExitFailed;
}

} // namespace kirvo_cli
