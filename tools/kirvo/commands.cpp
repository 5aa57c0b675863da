/*
 * Runs one parsed subcommand from its inputs to a finished Report. Key, tags and folder are
 * checked first, then the library is loaded, and then the command's name selects one export, which
 * Call runs with its trace captured. The status command branches off early because its export
 * returns a code to translate, while the other exports report success as 1. On failure the trace
 * and the last error go to the functions that work out a reason, and for folder commands these
 * also get a callback that can ask the driver about further paths.
 */
#include "commands.h"

#include "device_check.h"
#include "library.h"
#include "progress_watch.h"
#include "reasons.h"
#include "secret.h"
#include "protocol/access_answers.h"
#include "protocol/status_codes.h"
#include "tags_file.h"
#include "trace_redirect.h"
#include "utf16.h"

#include <cstdio>
#include <functional>
#include <optional>

namespace kirvo_cli {

using namespace kirvo::status;
namespace {

// The export's result, its trace and the last error right after it; the trace is shown
// on standard error with --trace.
template <typename Result>
Result Call(bool bShowTrace, Traced& traced, const std::function<Result()>& call) {
    // The capture has to exist before the export runs, and the last error is read before Finish
    // and the writing below, whose own system calls could replace it.
    TraceCapture capture;
    const Result result = call();
    traced.lastError = LastSystemError();
    traced.sTrace = capture.Finish();
    if (bShowTrace) {
        std::fwrite(traced.sTrace.data(), 1, traced.sTrace.size(), stderr);
        std::fflush(stderr);
    }
    return result;
}

// Changes only the failure and the exit status, so the call, path and result set earlier stay in
// the report. Returning the same report lets a caller fail and return in one statement.
Report& Fail(Report& report, Failure failure, int nExit) {
    report.failure = std::move(failure);
    report.nExit = nExit;
    return report;
}

// The key command's answer: the reply's elements are in the trace's listing.
std::string KeyAnswer(const std::string& sCommand, const std::string& sTrace) {
    if (sCommand == "add-key") {
        // The export's result is 1 whether the key is new or took another's place, so this text in
        // the trace is the only thing that tells the two apart.
        return sTrace.find("12:ZYNTag_KeyReplaced") != std::string::npos ? "key replaced"
                                                                         : "key added";
    }
    return sCommand == "del-key" ? "key deleted" : "all keys deleted";
}

// Turns the code from AccessTest into words, JSON fields and an exit status. The failure branches
// dereference report.path, so it must be set before this is called.
void StatusAnswer(Report& report, std::int32_t nCode, const Traced& traced) {
    using namespace kirvo;
    switch (nCode) {
    case ACCESS_TEST_KEY_LOADED:
        report.answer = AccessAnswerMeaning(nCode);
        report.extra = {{"covered", true}, {"key_loaded", true}};
        return;
    case ACCESS_TEST_KEY_NOT_LOADED:
        report.answer = AccessAnswerMeaning(nCode);
        report.extra = {{"covered", true}, {"key_loaded", false}};
        report.nExit = kExitKeyNotLoaded;
        return;
    case ACCESS_TEST_NOT_COVERED:
        report.answer = AccessAnswerMeaning(nCode);
        // Without a cover there is no key state to give, so key_loaded is JSON null here, distinct
        // from the false of a covered folder whose key is missing.
        report.extra = {{"covered", false}, {"key_loaded", nullptr}};
        report.nExit = kExitNotCovered;
        return;
    case ACCESS_TEST_NO_VOLUME:
    case ACCESS_TEST_NO_INFO:
    case ACCESS_TEST_FAILED:
        Fail(report, AccessTestFailure(nCode, *report.path, traced), kExitFailed);
        return;
    default:
        // An unlisted code is a failure with no system error code of its own; the number goes into
        // the message so that it is not lost.
        Fail(report,
             {std::nullopt, *report.path + ": the driver answered " + std::to_string(nCode) +
                                ", which kirvo does not know"},
             kExitFailed);
    }
}

} // namespace

// The steps run in a fixed order, and each early return leaves a report that already names the
// command, path and tags file.
Report RunCommand(const Invocation& invocation) {
    const std::string& sCommand = invocation.sCommand;
    Report report;
    report.command = sCommand;
    report.path = invocation.path;
    report.tagsFile = invocation.tagsFile;

    // The inputs first, so that nothing is called with what cannot be right.
    Secret key;
    if (sCommand == "add-key") {
        if (auto why = key.Read(invocation.keyFile)) {
            return Fail(report, {ERROR_INVALID_PARAMETER, *why}, kExitUsage);
        }
    }
    std::vector<std::uint8_t> tags;
    if (invocation.tagsFile) {
        auto read = ReadTagsFile(*invocation.tagsFile);
        if (auto* pWhy = std::get_if<Failure>(&read)) {
            return Fail(report, *pWhy, kExitUsage);
        }
        tags = std::move(std::get<std::vector<std::uint8_t>>(read));
    }
    if (invocation.path) {
        // The second argument is true for uncover alone, since a cover can be taken off a folder
        // that no longer exists.
        if (auto why = CheckFolder(*invocation.path, sCommand == "uncover")) {
            return Fail(report, *why, kExitFailed);
        }
    }

    std::string sError;
    const auto library = LoadKirvo(invocation.library, sError);
    if (!library) {
        // The loader hands back its reason as text only, so the error code depends on this phrase.
        // If the loader's wording changes, a missing export would be reported as a missing module.
        const bool bMissingExport = sError.find("has no export") != std::string::npos;
        return Fail(report, {bMissingExport ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND, sError},
                    kExitFailed);
    }
    const Library& kirvo = *library;
    Traced traced;
    const std::string sPath = invocation.path.value_or("");
    // Both a missing path and one that does not convert end up as an empty string. The variable
    // must outlive the lambdas below, which take its c_str() when they run.
    const KirvoString path = ToUtf16(sPath).value_or(KirvoString());

    if (sCommand == "status") {
        report.call = "AccessTest";
        const std::int32_t nCode = Call<std::int32_t>(
            invocation.bTrace, traced, [&] { return kirvo.AccessTest(path.c_str()); });
        report.result = nCode;
        StatusAnswer(report, nCode, traced);
        return report;
    }

    // The branches below only choose the export; nothing is called until Call runs further down.
    // The lambdas capture key, path and tags by reference, so these must stay alive and unchanged
    // until then.
    std::function<std::uint8_t()> call;
    if (sCommand == "add-key") {
        report.call = "AddEncryptionKey";
        call = [&] { return kirvo.AddEncryptionKey(key.CString()); };
    } else if (sCommand == "del-key") {
        report.call = "DelKey";
        call = [&] { return kirvo.DelKey(); };
    } else if (sCommand == "delete-all-keys") {
        report.call = "DeleteAllKeys";
        call = [&] { return kirvo.DeleteAllKeys(); };
    } else if (sCommand == "cover" && invocation.tagsFile) {
        // Tested before the plain cover branch, which would also match a cover with a tags file
        // and drop the tags.
        report.call = "CoverFolderWithTags";
        call = [&] {
            return kirvo.CoverFolderWithTags(path.c_str(), tags.data(),
                                             static_cast<std::uint32_t>(tags.size()));
        };
    } else if (sCommand == "cover") {
        report.call = "CoverFolder";
        call = [&] { return kirvo.CoverFolder(path.c_str()); };
    } else {
        report.call = "UnCoverFolder";
        call = [&] { return kirvo.UnCoverFolder(path.c_str()); };
    }
    // A folder that holds files is converted in place, which takes a while.
    std::optional<ProgressWatch> watch;
    // Key commands have no path and leave the watch empty, so totals is empty for them too.
    if (invocation.path) {
        watch.emplace(sPath);
    }
    const std::uint8_t nResult = Call<std::uint8_t>(invocation.bTrace, traced, call);
    const auto totals = watch ? watch->Finish() : std::nullopt;
    report.result = nResult;
    // Only 1 counts as success; 0 and every other value go on to the failure paths.
    if (nResult == 1) {
        report.answer = !invocation.path      ? KeyAnswer(sCommand, traced.sTrace)
                        : sCommand == "cover" ? "covered"
                                              : "uncovered";
        if (totals) {
            report.extra = {{"entries", totals->nEntries}, {"bytes", totals->nBytes}};
        }
        return report;
    }
    if (!invocation.path) {
        return Fail(report, KeyCommandFailure(sCommand, traced), kExitFailed);
    }
    // What the driver says of a path, asked to tell a refusal's reason.
    const auto accessTest = [&](const std::string& sAsked) {
        const KirvoString asked = ToUtf16(sAsked).value_or(KirvoString());
        // The probe gets its own Traced, so the trace and last error of the failed call reach the
        // diagnosis unchanged.
        Traced probe;
        return Call<std::int32_t>(invocation.bTrace, probe,
                                  [&] { return kirvo.AccessTest(asked.c_str()); });
    };
    return Fail(report, FolderCommandFailure(sCommand, sPath, traced, accessTest), kExitFailed);
}

} // namespace kirvo_cli
