#include "commands.h"

#include "calls.h"
#include "secret.h"
#include "tags_file.h"
#include "diagnosis/reasons.h"
#include "host/torbixd_query.h"
#include "protocol/status_codes.h"

#include <functional>

namespace kirvo_cli {

using namespace kirvo::status;
namespace {

// A report of a failure before the call, with what it was to be called on.
Report Refused(const Invocation& invocation, Failure failure, int nExit) {
    Report report;
    report.path = invocation.path;
    report.tagsFile = invocation.tagsFile;
    return Fail(report, std::move(failure), nExit);
}

// Loads the library and makes the call, or the report of why it does not load.
Report WithLibrary(const Invocation& invocation, const std::function<Report(const Calls&)>& call) {
    std::string sError;
    const auto library = LoadKirvo(invocation.library, sError);
    if (!library) {
        const bool bMissingExport = sError.find("has no export") != std::string::npos;
        return Refused(invocation,
                       {bMissingExport ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND, sError},
                       kExitFailed);
    }
    return call(Calls(*library, invocation.bTrace ? stderr : nullptr));
}

} // namespace

Report RunAddKey(const Invocation& invocation) {
    // A key typed by mistake would lock every folder covered with the loaded one: that
    // one is replaced only when asked, and the refusal comes before the key is typed.
    // Where torbixd does not tell (another driver, or none), the driver decides.
    if (!invocation.bReplace) {
        const auto told = AskTorbixd("");
        if (told && told->key1 == kirvo::KeyState::Loaded) {
            return Refused(invocation,
                           {ERROR_ALREADY_EXISTS,
                            "add-key: a key is loaded; add-key --replace replaces it, and the "
                            "folders covered with it then lock until it is added again"},
                           kExitFailed);
        }
    }
    Secret key;
    if (auto why = key.Read(invocation.keyFile)) {
        return Refused(invocation, {ERROR_INVALID_PARAMETER, *why}, kExitUsage);
    }
    return WithLibrary(invocation, [&](const Calls& calls) { return calls.AddKey(key.CString()); });
}

Report RunDelKey(const Invocation& invocation) {
    return WithLibrary(invocation, [](const Calls& calls) { return calls.DelKey(); });
}

Report RunDeleteAllKeys(const Invocation& invocation) {
    return WithLibrary(invocation, [](const Calls& calls) { return calls.DeleteAllKeys(); });
}

Report RunCover(const Invocation& invocation) {
    std::optional<Tags> tags;
    if (invocation.tagsFile) {
        auto read = ReadTagsFile(*invocation.tagsFile);
        if (auto* pWhy = std::get_if<Failure>(&read)) {
            return Refused(invocation, *pWhy, kExitUsage);
        }
        tags = Tags{*invocation.tagsFile, std::move(std::get<std::vector<std::uint8_t>>(read))};
    }
    if (auto why = CheckFolder(*invocation.path, false)) {
        return Refused(invocation, *why, kExitFailed);
    }
    return WithLibrary(invocation,
                       [&](const Calls& calls) { return calls.Cover(*invocation.path, tags); });
}

Report RunUncover(const Invocation& invocation) {
    // A cover can be taken off a folder that is gone.
    if (auto why = CheckFolder(*invocation.path, true)) {
        return Refused(invocation, *why, kExitFailed);
    }
    return WithLibrary(invocation,
                       [&](const Calls& calls) { return calls.Uncover(*invocation.path); });
}

Report RunStatus(const Invocation& invocation) {
    if (auto why = CheckFolder(*invocation.path, false)) {
        return Refused(invocation, *why, kExitFailed);
    }
    return WithLibrary(invocation,
                       [&](const Calls& calls) { return calls.Status(*invocation.path); });
}

} // namespace kirvo_cli
