/*
 * Turns a Report into what the user sees and into the exit status. Emit picks the text for
 * standard output by mode, sends a failure's reason to standard error unless the mode is JSON, and
 * writes the chosen text last. In JSON mode the failure travels inside the object that ReportJson
 * builds, so standard error stays quiet unless the write itself fails.
 */
#include "report.h"

#include "host_input.h"
#include "protocol/status_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kirvo_cli {
namespace {

template <typename Value>
void Put(nlohmann::ordered_json& object, const char* pszKey, const std::optional<Value>& value) {
    // An absent value leaves its key out altogether, unlike "command", which is present as null.
    if (value) {
        object[pszKey] = *value;
    }
}

// Standard output gets exactly this text or the run fails.
bool WriteOut(const std::string& sText) {
    if (!StdoutIsOpen()) {
        errno = EBADF;
        return false;
    }
    const bool bWritten = std::fwrite(sText.data(), 1, sText.size(), stdout) == sText.size();
    // The flush comes first in the test so that it runs even after a short write; a full disk may
    // show up only here, once the buffer is emptied.
    return std::fflush(stdout) == 0 && bWritten;
}

} // namespace

nlohmann::ordered_json ReportJson(const Report& report) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["command"] =
        report.command ? nlohmann::ordered_json(*report.command) : nlohmann::ordered_json();
    Put(object, "call", report.call);
    Put(object, "path", report.path);
    Put(object, "tags_file", report.tagsFile);
    Put(object, "result", report.result);
    Put(object, "answer", report.answer);
    // Extra fields replace earlier ones of the same name, while "error" and "exit" are set
    // afterwards and so win over them.
    object.update(report.extra);
    if (report.failure) {
        const Failure& failure = *report.failure;
        nlohmann::ordered_json error = nlohmann::ordered_json::object();
        error["code"] =
            failure.nCode ? nlohmann::ordered_json(*failure.nCode) : nlohmann::ordered_json();
        // Both "code" and "name" are null without a code; a code that StatusName does not know
        // keeps its number and gets a null name.
        const auto name = failure.nCode ? kirvo::status::StatusName(*failure.nCode) : std::nullopt;
        error["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json();
        error["message"] = failure.sMessage;
        object["error"] = std::move(error);
    }
    object["exit"] = report.nExit;
    return object;
}

int Emit(const Report& report, Output output) {
    std::string sOut;
    if (output == Output::kJson) {
        // Text that is not UTF-8 (a file name can be anything) is replaced, not refused.
        sOut = ReportJson(report).dump(-1, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace) +
               "\n";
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
    // A failed write turns 0 into 1, but a run that already failed with 3 still exits with 3.
    return report.nExit != kExitSuccess ? report.nExit : kExitFailed;
}

} // namespace kirvo_cli
