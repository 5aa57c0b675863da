// What one run of kirvo found, for a command and for the demo alike: the export called,
// its result, the answer in words or the reason of the failure, and the exit status.
#pragma once

#include "diagnosis/failure.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kirvo_cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitKeyNotLoaded = 3;
constexpr int kExitNotCovered = 4;
constexpr int kExitBeingConverted = 5;

struct Report {
    std::optional<std::string> command; // the subcommand, when one was recognised
    std::optional<std::string> call;    // the export called
    std::optional<std::string> path;
    std::optional<std::string> tagsFile;
    std::optional<std::int32_t> result; // what the export returned
    std::optional<std::string> answer;  // in words: "covered, key loaded"
    nlohmann::ordered_json extra = nlohmann::ordered_json::object(); // fields of one command alone
    std::optional<Failure> failure;
    bool bUsage = false; // a usage error: the line is followed by the hint to --help
    std::string sText;   // --help and --version: the text itself
    int nExit = kExitSuccess;
};

Report& Fail(Report& report, Failure failure, int nExit);

// The report's JSON object, its fields in the order docs/cli.md gives.
nlohmann::ordered_json ReportJson(const Report& report);

// Text that is not UTF-8 (a file name can be anything) is replaced, not refused.
std::string JsonText(const nlohmann::ordered_json& object);

} // namespace kirvo_cli
