#include "calls.h"

#include "diagnosis/device_check.h"
#include "diagnosis/reasons.h"
#include "host/ending_signals.h"
#include "host/progress_watch.h"
#include "host/torbixd_query.h"
#include "host/trace_redirect.h"
#include "host/utf16.h"
#include "protocol/access_answers.h"
#include "protocol/status_codes.h"

#include <algorithm>

namespace kirvo_cli {
namespace {

// The trace's lines, each after the indent.
std::string Indented(const std::string& sTrace, const std::string& sIndent) {
    std::string sOut;
    for (std::size_t nAt = 0; nAt < sTrace.size();) {
        // When the last line has no line break, find gives npos and the minimum falls back to the
        // last character. With "a\nb" and a two-space indent, the first pass takes positions 0 to
        // 1 and the second position 2, giving "  a\n  b". An empty trace never enters the loop, so
        // size() - 1 cannot wrap round.
        const std::size_t nEnd = std::min(sTrace.find('\n', nAt), sTrace.size() - 1);
        sOut += sIndent + sTrace.substr(nAt, nEnd + 1 - nAt);
        nAt = nEnd + 1;
    }
    return sOut;
}

} // namespace

// The export's result, its trace and the last error right after it.
template <typename Result>
Result Calls::Call(Traced& traced, const std::function<Result()>& call) const {
    TraceCapture capture;
    traced.served = TorbixdInstance();
    const Result result = call();
    // A signal that came during the call is handled first: it may end kirvo, and what it
    // says goes before anything of this call's.
    WaitWhileEnding();
    traced.lastError = LastSystemError();
    traced.sTrace = capture.Finish();
    if (m_pTraceTo != nullptr) {
        const std::string sShown =
            m_sIndent.empty() ? traced.sTrace : Indented(traced.sTrace, m_sIndent);
        std::fwrite(sShown.data(), 1, sShown.size(), m_pTraceTo);
        std::fflush(m_pTraceTo);
    }
    return result;
}

namespace {

KirvoString Utf16(const std::string& sPath) {
    // A path that does not convert becomes an empty string, and the export is then called with
    // that.
    return ToUtf16(sPath).value_or(KirvoString());
}

// The key command's answer: the reply's elements are in the trace's listing.
std::string KeyAnswer(const std::string& sCommand, const std::string& sTrace) {
    if (sCommand == "add-key") {
        return sTrace.find("12:ZYNTag_KeyReplaced") != std::string::npos ? "key replaced"
                                                                         : "key added";
    }
    return sCommand == "del-key" ? "key deleted" : "all keys deleted";
}

// What serves the folder's volume, where torbixd tells: a records cover is said to
// encrypt nothing in words and in the JSON object.
void SayService(Report& report, const Told& told) {
    if (!told || !told->volume) {
        return;
    }
    const kirvo::VolumeService& service = *told->volume;
    // The folder's files are encrypted, not only the volume's covers would be.
    const bool bCovered = report.answer && report.answer->rfind("covered", 0) == 0;
    report.extra["backend"] = service.sBackend;
    report.extra["encrypted"] = bCovered && service.bEncrypts;
    if (bCovered && service.bEncrypts && !service.sCipher.empty()) {
        report.extra["cipher"] = service.sCipher;
    }
    if (bCovered && !service.bEncrypts) {
        *report.answer += " (" + service.sBackend + " back end: this cover encrypts nothing)";
    }
}

// Sets either an answer or a failure, which Status checks afterwards. The path must already be in
// the report, as the failure texts use it.
void StatusAnswer(Report& report, std::int32_t nCode, const Traced& traced) {
    switch (nCode) {
    case kirvo::ACCESS_TEST_KEY_LOADED:
        report.answer = kirvo::AccessAnswerMeaning(nCode);
        report.extra = {{"covered", true}, {"key_loaded", true}};
        return;
    case kirvo::ACCESS_TEST_KEY_NOT_LOADED:
        report.answer = kirvo::AccessAnswerMeaning(nCode);
        report.extra = {{"covered", true}, {"key_loaded", false}};
        report.nExit = kExitKeyNotLoaded;
        return;
    case kirvo::ACCESS_TEST_NOT_COVERED:
        report.answer = kirvo::AccessAnswerMeaning(nCode);
        report.extra = {{"covered", false}, {"key_loaded", nullptr}};
        report.nExit = kExitNotCovered;
        return;
    case kirvo::ACCESS_TEST_NO_VOLUME:
    case kirvo::ACCESS_TEST_NO_INFO:
    case kirvo::ACCESS_TEST_FAILED:
        // torbixd is asked here only for the codes that need a reason; for an answer, Status asks
        // it later.
        Fail(report, AccessTestFailure(nCode, *report.path, traced, AskTorbixd(*report.path)),
             kExitFailed);
        return;
    default:
        Fail(report,
             {std::nullopt, *report.path + ": the driver answered " + std::to_string(nCode) +
                                ", which kirvo does not know"},
             kExitFailed);
    }
}

} // namespace

Report Calls::AddKey(const char* pszKey) const {
    Report report;
    report.call = "AddEncryptionKey";
    // The key is passed on as a pointer and not copied here, so the caller's buffer must last
    // until this returns. The lambda runs inside KeyCall, within that time.
    return KeyCall(std::move(report), "add-key", [&] { return m_kirvo.AddEncryptionKey(pszKey); });
}

Report Calls::DelKey() const {
    Report report;
    report.call = "DelKey";
    return KeyCall(std::move(report), "del-key", [&] { return m_kirvo.DelKey(); });
}

Report Calls::DeleteAllKeys() const {
    Report report;
    report.call = "DeleteAllKeys";
    return KeyCall(std::move(report), "delete-all-keys", [&] { return m_kirvo.DeleteAllKeys(); });
}

Report Calls::Cover(const std::string& sPath, const std::optional<Tags>& tags) const {
    Report report;
    report.path = sPath;
    // Held in a local because the lambdas take its c_str(); FolderCall runs them before it
    // returns, so the pointer is valid for the whole call.
    const KirvoString path = Utf16(sPath);
    if (!tags) {
        report.call = "CoverFolder";
        return FolderCall(std::move(report), "cover",
                          [&] { return m_kirvo.CoverFolder(path.c_str()); });
    }
    report.call = "CoverFolderWithTags";
    report.tagsFile = tags->sFile;
    return FolderCall(std::move(report), "cover", [&] {
        return m_kirvo.CoverFolderWithTags(path.c_str(), tags->bytes.data(),
                                           static_cast<std::uint32_t>(tags->bytes.size()));
    });
}

Report Calls::Uncover(const std::string& sPath) const {
    Report report;
    report.call = "UnCoverFolder";
    report.path = sPath;
    const KirvoString path = Utf16(sPath);
    return FolderCall(std::move(report), "uncover",
                      [&] { return m_kirvo.UnCoverFolder(path.c_str()); });
}

Report Calls::Status(const std::string& sPath) const {
    Report report;
    report.call = "AccessTest";
    report.path = sPath;
    const KirvoString path = Utf16(sPath);
    Traced traced;
    const std::int32_t nCode =
        Call<std::int32_t>(traced, [&] { return m_kirvo.AccessTest(path.c_str()); });
    report.result = nCode;
    StatusAnswer(report, nCode, traced);
    if (report.failure) {
        return report;
    }
    // Mid-conversion the driver answers as before the swap, while every change of the
    // folder is refused as busy: the answer says so instead of what is about to change.
    if (const auto operation = ConversionAround(sPath)) {
        report.answer = "being converted";
        report.extra = {
            {"covered", nullptr},
            {"key_loaded", nullptr},
            {"converting", *operation == kirvo::ConversionOperation::Cover ? "cover" : "uncover"}};
        report.nExit = kExitBeingConverted;
    }
    SayService(report, AskTorbixd(sPath));
    return report;
}

Report Calls::KeyCall(Report report, const std::string& sCommand,
                      const std::function<std::uint8_t()>& call) const {
    Traced traced;
    const std::uint8_t nResult = Call<std::uint8_t>(traced, call);
    report.result = nResult;
    if (nResult == 1) {
        report.answer = KeyAnswer(sCommand, traced.sTrace);
        return report;
    }
    Failure failure = KeyCommandFailure(sCommand, traced, AskTorbixd(""));
    // Deleting what is not there leaves no key loaded, as delete-all-keys with none does:
    // both succeed, and say so.
    // Bare: on Windows the name is also the system header's macro, of the same value.
    using namespace kirvo::status;
    if (sCommand == "del-key" && failure.nCode == ERROR_NOT_FOUND) {
        report.answer = "no key was loaded";
        return report;
    }
    return Fail(report, std::move(failure), kExitFailed);
}

Report Calls::FolderCall(Report report, const std::string& sCommand,
                         const std::function<std::uint8_t()>& call) const {
    const std::string& sPath = *report.path;
    Traced traced;
    // A folder that holds files is converted in place, which takes a while.
    ProgressWatch watch(sPath);
    const std::uint8_t nResult = Call<std::uint8_t>(traced, call);
    const auto totals = watch.Finish(nResult == 1);
    report.result = nResult;
    if (nResult == 1) {
        report.answer = sCommand == "cover" ? "covered" : "uncovered";
        if (totals) {
            report.extra = {{"entries", totals->nEntries}, {"bytes", totals->nBytes}};
        }
        if (sCommand == "cover") {
            const Told told = AskTorbixd(sPath);
            SayService(report, told);
            // Converted in place where the filesystem writes anew: the old blocks stay.
            if (totals && told && told->volume && told->volume->bWritesAnew) {
                report.extra["plaintext_may_remain"] = true;
                *report.answer += " (the old plaintext may remain in the filesystem's free "
                                  "space: see torbixd(8))";
            }
        }
        return report;
    }
    // Asked first: the probes below would be refusals of their own.
    const Told told = AskTorbixd(sPath);
    // What the driver says of a path, asked to tell a refusal's reason.
    const auto accessTest = [&](const std::string& sAsked) {
        const KirvoString asked = Utf16(sAsked);
        Traced probe;
        return Call<std::int32_t>(probe, [&] { return m_kirvo.AccessTest(asked.c_str()); });
    };
    return Fail(report, FolderCommandFailure(sCommand, sPath, traced, accessTest, told),
                kExitFailed);
}

} // namespace kirvo_cli
