/*
 * Turns one parsed invocation into one report. What can be judged on this side (key, tags file,
 * folder) is read and checked first, and a fault there ends in Refused before the library is
 * loaded; only then does WithLibrary load it and make one call through Calls. Adding a key also
 * asks torbixd beforehand what the key would open, and that answer decides on refusal, on a second
 * prompt and on the words of the report.
 */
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
    // Fail hands back a reference, here returned by value, so the caller gets a copy before the
    // local report goes.
    return Fail(report, std::move(failure), nExit);
}

// Loads the library and makes the call, or the report of why it does not load.
Report WithLibrary(const Invocation& invocation, const std::function<Report(const Calls&)>& call) {
    std::string sError;
    // The library must outlive the call, since Calls keeps only a reference to it; the report that
    // comes back is a value of its own.
    const auto library = LoadKirvo(invocation.library, sError);
    if (!library) {
        // The two kinds of load failure are told apart by the error's text alone: a change of that
        // wording in LoadKirvo must be made here too, or a missing export is reported as a missing
        // module.
        const bool bMissingExport = sError.find("has no export") != std::string::npos;
        return Refused(invocation,
                       {bMissingExport ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND, sError},
                       kExitFailed);
    }
    return call(Calls(*library, invocation.bTrace ? stderr : nullptr));
}

// "1 folder", "2 folders"
std::string Folders(std::uint32_t nFolders) {
    return std::to_string(nFolders) + (nFolders == 1 ? " folder" : " folders");
}

// What a replacement locks, after a colon or a comma: the covered folders the new key does
// not open; nothing where nothing encrypting is covered.
std::string Locking(const kirvo::KeyCheck& check, const char* pszThen) {
    // Unsigned, so nOpened must not exceed nCovers. With 3 covered and 1 opened, 2 lock: "2 of the
    // 3 folders covered lock until their key is added again".
    const std::uint32_t nLocked = check.nCovers - check.nOpened;
    if (check.nCovers == 0) {
        return {};
    }
    if (nLocked == 0) {
        return std::string(pszThen) + "the key opens every covered folder";
    }
    const std::string sLock = nLocked == 1 ? " locks until its key is added again"
                                           : " lock until their key is added again";
    // All of them lock: 1 of 1 gives "the folder covered locks", 3 of 3 "the 3 folders covered
    // lock".
    if (nLocked == check.nCovers) {
        return pszThen + std::string(nLocked == 1 ? "the folder" : "the " + Folders(nLocked)) +
               " covered" + sLock;
    }
    return pszThen + std::to_string(nLocked) + " of the " + Folders(check.nCovers) + " covered" +
           sLock;
}

// The answer once the key went in, as the check found it.
std::string AddedWords(const kirvo::KeyCheck& check, bool bSame) {
    // The same key can be held without being Loaded, as TakenBack is: then the call did load it
    // once more.
    if (bSame) {
        return check.held == kirvo::HeldKey::Loaded ? "key already loaded" : "key loaded again";
    }
    if (check.held == kirvo::HeldKey::Loaded || check.held == kirvo::HeldKey::TakenBack) {
        return "key replaced" + Locking(check, ": ");
    }
    // Also true when nothing is covered, 0 of 0, so the lines below speak of at least one covered
    // folder.
    if (check.nOpened == check.nCovers) {
        return "key added";
    }
    if (check.nOpened == 0) {
        return "key added: it opens none of the " + Folders(check.nCovers) +
               " covered, which stay locked";
    }
    return "key added: it opens " + std::to_string(check.nOpened) + " of the " +
           Folders(check.nCovers) + " covered, and the others stay locked";
}

} // namespace

// The order matters: the key is read, torbixd's check may refuse it, a typed key may have to be
// repeated, and only then is it added. Each return before WithLibrary leaves the loaded keys as
// they were.
Report RunAddKey(const Invocation& invocation) {
    Secret key;
    if (auto why = key.Read(invocation.keyFile)) {
        return Refused(invocation, {ERROR_INVALID_PARAMETER, *why}, kExitUsage);
    }
    // torbixd tells, changing nothing, what the key would do; a typo would lock what is
    // covered, or what is covered with it next. Where torbixd does not tell (another
    // driver, or none), the driver decides.
    const auto check =
        CheckKeyWithTorbixd({reinterpret_cast<const std::uint8_t*>(key.CString()), key.Size()});
    // False without a check, which also makes bSame false, so neither line reads an empty check.
    const bool bHeld = check && (check->held == kirvo::HeldKey::Loaded ||
                                 check->held == kirvo::HeldKey::TakenBack);
    const bool bSame = bHeld && check->match == kirvo::KeyMatch::Same;
    if (check && !bSame && !invocation.bReplace) {
        if (bHeld) {
            return Refused(invocation,
                           {ERROR_ALREADY_EXISTS,
                            "add-key: another key is loaded; add-key --replace replaces it" +
                                Locking(*check, ", and then ")},
                           kExitFailed);
        }
        // Only a key that opens nothing is taken for a typo; one that opens 1 of 3 goes in without
        // --replace.
        if (check->nCovers > 0 && check->nOpened == 0) {
            return Refused(invocation,
                           {ERROR_INVALID_PASSWORD,
                            "add-key: the key opens none of the " + Folders(check->nCovers) +
                                " covered with key 1: is it mistyped? add-key --replace adds it "
                                "all the same, and they stay locked"},
                           kExitFailed);
        }
    }
    // A second prompt is needed only where no covered folder could prove the key right. A key from
    // a file or pipe is not asked for again, nor is one already held.
    if (key.Typed() && !bSame && (!check || check->nCovers == 0)) {
        Secret again;
        if (auto why = again.Read(invocation.keyFile, "Again: ")) {
            return Refused(invocation, {ERROR_INVALID_PARAMETER, *why}, kExitUsage);
        }
        if (!again.SameAs(key)) {
            return Refused(
                invocation,
                {ERROR_INVALID_PARAMETER, "add-key: the two keys typed differ; nothing was added"},
                kExitUsage);
        }
    }
    Report report =
        WithLibrary(invocation, [&](const Calls& calls) { return calls.AddKey(key.CString()); });
    // The check was made before the call, so its counts describe the state the key met. Without a
    // check the answer from Calls stands.
    if (check && !report.failure) {
        report.answer = AddedWords(*check, bSame);
    }
    return report;
}

Report RunDelKey(const Invocation& invocation) {
    return WithLibrary(invocation, [](const Calls& calls) { return calls.DelKey(); });
}

Report RunDeleteAllKeys(const Invocation& invocation) {
    return WithLibrary(invocation, [](const Calls& calls) { return calls.DeleteAllKeys(); });
}

// The parser must have set the path, which is read unchecked. The tags come before the folder, so
// when both are bad the run ends with the usage status 2, not 1.
Report RunCover(const Invocation& invocation) {
    std::optional<Tags> tags;
    if (invocation.tagsFile) {
        auto read = ReadTagsFile(*invocation.tagsFile);
        if (auto* pWhy = std::get_if<Failure>(&read)) {
            return Refused(invocation, *pWhy, kExitUsage);
        }
        // Without --tags-file the optional stays empty, so Cover can tell no tags given from tags
        // read.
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
    // Unlike uncover, status needs the folder to exist; a missing one is refused before the
    // library loads.
    if (auto why = CheckFolder(*invocation.path, false)) {
        return Refused(invocation, *why, kExitFailed);
    }
    return WithLibrary(invocation,
                       [&](const Calls& calls) { return calls.Status(*invocation.path); });
}

} // namespace kirvo_cli
