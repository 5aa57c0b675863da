/*
 * Fills in failures and turns a Report into JSON text. ReportJson adds the fields one by one to an
 * ordered object, so the order of its statements is the order in the output, and JsonText then
 * writes it out.
 */
#include "report.h"

#include "protocol/status_codes.h"

namespace kirvo_cli {
namespace {

template <typename Value>
void Put(nlohmann::ordered_json& object, const char* pszKey, const std::optional<Value>& value) {
    // An empty value leaves its key out altogether, instead of writing null.
    if (value) {
        object[pszKey] = *value;
    }
}

} // namespace

Report& Fail(Report& report, Failure failure, int nExit) {
    report.failure = std::move(failure);
    report.nExit = nExit;
    return report;
}

nlohmann::ordered_json ReportJson(const Report& report) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Unlike the optional fields below, command is present even when empty, as null.
    object["command"] =
        report.command ? nlohmann::ordered_json(*report.command) : nlohmann::ordered_json();
    Put(object, "call", report.call);
    Put(object, "path", report.path);
    Put(object, "tags_file", report.tagsFile);
    Put(object, "result", report.result);
    Put(object, "answer", report.answer);
    object.update(report.extra);
    if (report.failure) {
        const Failure& failure = *report.failure;
        nlohmann::ordered_json error = nlohmann::ordered_json::object();
        error["code"] =
            failure.nCode ? nlohmann::ordered_json(*failure.nCode) : nlohmann::ordered_json();
        // A failure without a code gets null for both code and name; a code that StatusName does
        // not know keeps its number and has a null name.
        const auto name = failure.nCode ? kirvo::status::StatusName(*failure.nCode) : std::nullopt;
        error["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json();
        error["message"] = failure.sMessage;
        object["error"] = std::move(error);
    }
    object["exit"] = report.nExit;
    return object;
}

std::string JsonText(const nlohmann::ordered_json& object) {
    // An indent of -1 puts everything on one line, and false keeps non-ASCII characters unescaped.
    // With the default error handler, dump would throw on invalid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace kirvo_cli
