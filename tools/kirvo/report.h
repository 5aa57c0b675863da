// What one run of kirvo tells: an answer line, nothing, or one JSON object on standard
// output, and a one-line reason on standard error when it failed.
#pragma once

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

// Why something failed: the Windows system error code when one is known, and one line
// saying why, with a hint where one helps.
struct Failure {
    std::optional<std::uint32_t> nCode;
    std::string sMessage;
};

enum class Output { kAnswer, kQuiet, kJson };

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

nlohmann::ordered_json ReportJson(const Report& report);

// Writes the report and gives the exit status: the report's, or 1 when what belongs on
// standard output could not be written (closed, full) although the run succeeded.
int Emit(const Report& report, Output output);

} // namespace kirvo_cli
