/*
 * Works out why a call failed from what the library leaves behind: its captured trace, the
 * system's last error, and what torbixd tells of its last refusal. The trace is cut into lines and
 * searched for the library's own wording, so the markers here must match its messages to the
 * letter. The explainers for key commands, folder commands and access tests try causes from the
 * most certain to the vaguest, and the first that fits is the answer. A helper that returns
 * nothing means "not this cause", and the next is tried.
 */
#include "reasons.h"

#include "device_check.h"
#include "host/folder_path.h"
#include "host/host_input.h"
#include "host/torbixd_query.h"
#include "protocol/access_answers.h"
#include "protocol/status_codes.h"
#include "protocol/wire.h"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kirvo_cli {

using namespace kirvo::status;
namespace {

namespace fs = std::filesystem;

// The lines are views into the trace, so its string must outlive them. "a\r\nb\n" gives "a" and
// "b": a final line break adds no empty line, but an empty line in between is kept.
std::vector<std::string_view> Lines(std::string_view svTrace) {
    std::vector<std::string_view> lines;
    while (!svTrace.empty()) {
        const std::size_t nEnd = svTrace.find('\n');
        std::string_view svLine = svTrace.substr(0, nEnd);
        if (!svLine.empty() && svLine.back() == '\r') {
            svLine.remove_suffix(1);
        }
        lines.push_back(svLine);
        // Without a further line break nEnd is npos and nEnd + 1 would wrap to 0, starting over
        // for ever; hence the empty view that ends the loop.
        svTrace = nEnd == std::string_view::npos ? std::string_view() : svTrace.substr(nEnd + 1);
    }
    return lines;
}

// The number after the marker on the last line that holds it.
std::optional<std::uint32_t> NumberAfter(const std::vector<std::string_view>& lines,
                                         std::string_view svMarker) {
    // Searched from the end, so the latest report wins when a message occurs twice.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::size_t nAt = line->find(svMarker);
        if (nAt == std::string_view::npos) {
            continue;
        }
        const std::string_view svNumber = line->substr(nAt + svMarker.size());
        std::uint32_t nValue = 0;
        const auto [pEnd, error] =
            std::from_chars(svNumber.data(), svNumber.data() + svNumber.size(), nValue);
        // The number must follow the marker at once, as from_chars skips no blanks; what comes
        // after the digits is ignored, so "Err=5." gives 5. A line with no number, or one beyond
        // 32 bits, is passed over for an earlier one.
        if (error == std::errc()) {
            return nValue;
        }
    }
    return std::nullopt;
}

// Unlike NumberAfter, this takes the first line that fits, and the text must stand at its start.
std::optional<std::string_view> LineAfter(const std::vector<std::string_view>& lines,
                                          std::string_view svPrefix) {
    for (const std::string_view svLine : lines) {
        if (svLine.substr(0, svPrefix.size()) == svPrefix) {
            return svLine.substr(svPrefix.size());
        }
    }
    return std::nullopt;
}

// The text may stand anywhere in a line, so a prefix the library puts before its message does no
// harm.
bool Holds(const std::vector<std::string_view>& lines, std::string_view svText) {
    for (const std::string_view svLine : lines) {
        if (svLine.find(svText) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Gives "error N, NAME: meaning", without the name where StatusName knows none.
std::string Coded(std::uint32_t nCode, const std::string& sMeaning) {
    const auto name = StatusName(nCode);
    return "error " + std::to_string(nCode) + (name ? ", " + *name : std::string()) + ": " +
           sMeaning;
}

// A failed device call with its code: what it means for this command.
Failure CallFailure(const std::string& sWhat, const std::string& sCommand, std::uint32_t nCode) {
    std::string sMeaning = StatusMeaning(nCode);
    // One code, three meanings: what was not found depends on the command. Names other than cover
    // and uncover get the wording for keys.
    if (nCode == ERROR_NOT_FOUND) {
        sMeaning = sCommand == "cover"     ? "the cover's key is not loaded: add it first "
                                             "(kirvo add-key)"
                   : sCommand == "uncover" ? "the folder has no cover of its own"
                                           : "no key is loaded";
    } else if (nCode == ERROR_BROKEN_PIPE) {
        sMeaning = "the driver hung up: torbixd serves only its own user, root and the "
                   "members of its --group, and logs whom it refused";
    }
    return {nCode, sWhat + (FromDriver(nCode) ? "refused by the driver, " : "failed, ") +
                       Coded(nCode, sMeaning)};
}

// torbixd's own code and sentence.
std::optional<Failure> TorbixdRefusal(const std::string& sWhat, const Told& told) {
    // A last refusal of 0 stands for none, so success is not reported as a reason.
    if (!told || told->nLastRefusal == 0) {
        return std::nullopt;
    }
    return Failure{told->nLastRefusal,
                   sWhat + "refused by torbixd, " + Coded(told->nLastRefusal, told->sLastWhy)};
}

// The volume's name and mount point from the resolution lines.
struct Resolved {
    std::optional<std::string> volume; // Volume{GUID}
    std::string sMountPoint;
};

// A line that is absent leaves its field empty, which callers must allow for.
Resolved Resolution(const std::vector<std::string_view>& lines) {
    Resolved resolved;
    if (const auto name = LineAfter(lines, "VolumeName: ")) {
        const std::size_t nStart = name->find("Volume{");
        const std::size_t nEnd = name->find('}');
        // The closing brace must come after the opening text, else the length would wrap. In
        // "\\?\Volume{ab}\" the name starts at 4 and the brace is at 13, so 10 characters are
        // taken: "Volume{ab}".
        if (nStart != std::string_view::npos && nEnd != std::string_view::npos && nEnd > nStart) {
            resolved.volume = std::string(name->substr(nStart, nEnd + 1 - nStart));
        }
    }
    resolved.sMountPoint = std::string(LineAfter(lines, "VolumePathName: ").value_or(""));
    return resolved;
}

// Resolution ended the call: its line says how, or the volume device did not open.
std::optional<Failure> ResolutionFailure(const std::string& sPath,
                                         const std::vector<std::string_view>& lines,
                                         const Traced& call) {
    const std::string sWhat = sPath + ": ";
    for (const std::string_view svMarker :
         {"GetFullPathName() failed. Err=", "Failed to get volume pathname. Err=",
          "Failed to get volume name. Err="}) {
        // The markers are tried in the order listed, whatever their order in the trace.
        if (const auto nCode = NumberAfter(lines, svMarker)) {
            return Failure{*nCode, sWhat + "cannot find its volume, " +
                                       Coded(*nCode, StatusMeaning(*nCode))};
        }
    }
    // The volume was found and opened, so the cause lies further on.
    if (!Holds(lines, "Unable to open volume.")) {
        return std::nullopt;
    }
    const Resolved resolved = Resolution(lines);
    const std::string sVolume = resolved.volume.value_or("the volume device");
    // What the host sees for itself comes first, as it names the cause; the last error is used
    // where CheckDevice finds nothing, as on Windows.
    if (auto failure = CheckDevice(
            sVolume, "torbixd does not serve the volume mounted at " + resolved.sMountPoint +
                         " (is it running, and attached to that volume with --volume?)")) {
        failure->sMessage = sWhat + failure->sMessage;
        return failure;
    }
    if (const auto nCode = call.lastError) {
        return Failure{*nCode, sWhat + "cannot open " + sVolume + ", " +
                                   Coded(*nCode, StatusMeaning(*nCode))};
    }
    return Failure{std::nullopt, sWhat + "cannot open " + sVolume};
}

// All three explainers ask this first, since a call cut short this way leaves a trace that could
// be misread as another failure.
std::optional<Failure> OutOfMemory(const std::vector<std::string_view>& lines) {
    if (Holds(lines, ": out of memory")) {
        return Failure{8, "the library ran out of memory"};
    }
    return std::nullopt;
}

std::string Parent(const std::string& sPath) {
    const std::string sFolder = ResolvedFolder(sPath);
    // Copied by iterators because u8string gives char8_t characters from C++20 on, which do not
    // convert to std::string.
    const auto text = NativePath(sFolder).parent_path().u8string();
    return std::string(text.begin(), text.end());
}

// The torbixd that served when the call began no longer listens, or another does now: it
// stopped while the call waited, and what the device answered (a hang-up) is no reason.
std::optional<Failure> StoppedDuringCall(const std::string& sWhat, const Traced& call,
                                         std::optional<std::uint32_t> nCode) {
    // With no torbixd known at the start there is nothing to compare with. Callers ask this after
    // torbixd's own refusal, which is a definite reason, and before the bare error code, which may
    // be only the hang-up.
    if (!call.served) {
        return std::nullopt;
    }
    const bool bRestarted = TorbixdInstance() != call.served;
    if (!bRestarted && !CheckDevice(kirvo::kControlDeviceName, "")) {
        return std::nullopt;
    }
    return Failure{nCode, sWhat + "torbixd stopped during the call" +
                              (bRestarted ? std::string(" and another has started since") : "") +
                              ": whether it carried the request out is not known; its log says "
                              "why it stopped (journalctl -u torbixd, or its standard error)"};
}

} // namespace

// Nothing returned means no objection, not that the folder is usable: when the status cannot be
// read, for want of permission say, the path passes and the call itself has to fail. Links are
// followed, so a link to a folder counts as one.
std::optional<Failure> CheckFolder(const std::string& sPath, bool bMayBeMissing) {
    std::error_code error;
    const fs::file_status status = fs::status(NativePath(sPath), error);
    if (status.type() == fs::file_type::not_found) {
        if (bMayBeMissing) {
            return std::nullopt;
        }
        return Failure{ERROR_PATH_NOT_FOUND, sPath + ": no such folder"};
    }
    if (!error && status.type() != fs::file_type::directory) {
        return Failure{ERROR_DIRECTORY, sPath + ": not a folder"};
    }
    return std::nullopt;
}

// Follows the call through its stages: the device opened, the command sent, the answer read. The
// trace shows how far it came, and a later stage is looked at only when the earlier ones hold no
// failure.
Failure KeyCommandFailure(const std::string& sCommand, const Traced& call, const Told& told) {
    const auto lines = Lines(call.sTrace);
    if (auto failure = OutOfMemory(lines)) {
        return *failure;
    }
    if (!Holds(lines, "Start of SendKeyCommand")) {
        // The control device did not open: the library says nothing then.
        if (auto failure = CheckDevice(kirvo::kControlDeviceName, "is torbixd running?")) {
            return *failure;
        }
        if (const auto nCode = call.lastError) {
            return {*nCode, "cannot open the driver's control device " KIRVO_CONTROL_DEVICE_NAME
                            ", " +
                                Coded(*nCode, StatusMeaning(*nCode)) +
                                (*nCode == ERROR_FILE_NOT_FOUND ? ": is the driver loaded?" : "")};
        }
        return {std::nullopt, "cannot open the driver's control device " KIRVO_CONTROL_DEVICE_NAME};
    }
    // torbixd's sentence is used only when its code is the one traced: with 1168 in the trace and
    // 5 as the last refusal, the refusal is taken to be another call's.
    if (const auto nCode = NumberAfter(lines, "failed. Error code = ")) {
        if (told && told->nLastRefusal == *nCode) {
            return *TorbixdRefusal(sCommand + ": ", told);
        }
        if (auto failure = StoppedDuringCall(sCommand + ": ", call, *nCode)) {
            return *failure;
        }
        return CallFailure(sCommand + ": ", sCommand, *nCode);
    }
    // Asked before the answer is judged, so that an answer missing or cut short because torbixd
    // stopped is not blamed on its format.
    if (auto failure = StoppedDuringCall(sCommand + ": ", call, std::nullopt)) {
        return *failure;
    }
    if (const auto nSize = NumberAfter(lines, "bad data returned, size = ")) {
        return {ERROR_INVALID_DATA, "the driver's answer of " + std::to_string(*nSize) +
                                        " bytes is not a well-formed message"};
    }
    if (Holds(lines, "No data returned")) {
        return {ERROR_INVALID_DATA, "the driver answered with no data"};
    }
    return {std::nullopt, "the call failed; the library's trace (kirvo --trace) shows how"};
}

// Here the trace does not give the device's error code, so after path and tags are ruled out the
// reason comes from torbixd, then the last error, then for uncover from fresh access tests. Those
// run through accessTest, after the failed call, and see the folder as it is now.
Failure FolderCommandFailure(const std::string& sCommand, const std::string& sPath,
                             const Traced& call,
                             const std::function<std::int32_t(const std::string&)>& accessTest,
                             const Told& told) {
    const auto lines = Lines(call.sTrace);
    if (auto failure = OutOfMemory(lines)) {
        return *failure;
    }
    if (auto failure = ResolutionFailure(sPath, lines, call)) {
        return *failure;
    }
    const std::string sWhat = sPath + ": ";
    // Tags that do not fit are the library's own finding, so this comes before torbixd is asked,
    // whose last refusal could be about something else.
    if (Holds(lines, "do not fit a tag value")) {
        return {ERROR_INVALID_PARAMETER, sWhat + "the tags do not fit a tag value"};
    }
    // The device call failed: torbixd tells why.
    if (auto failure = TorbixdRefusal(sWhat, told)) {
        return *failure;
    }
    if (auto failure = StoppedDuringCall(sWhat, call, call.lastError)) {
        return *failure;
    }
    // Another driver's code is the system's last error where the system keeps one for the
    // host; the library does not trace it.
    if (const auto nCode = call.lastError) {
        return CallFailure(sWhat, sCommand, *nCode);
    }
    if (sCommand == "uncover") {
        // Refused when the folder has no cover of its own: not covered at all, or covered
        // through a folder above it. Otherwise it was refused for a reason that only
        // torbixd's log tells.
        const std::int32_t nHere = accessTest(sPath);
        // The parent is tested only when the folder itself gives 1 or less; otherwise -1 stands
        // in, which matches nothing below. Folder 1 and parent 1 means the cover comes from above,
        // so "no cover of its own"; folder 1 and parent 2 means the cover is its own, and the
        // refusal stays unexplained.
        const std::int32_t nAbove = nHere <= 1 ? accessTest(Parent(sPath)) : -1;
        if (nHere == 2 || nAbove == 0 || nAbove == 1) {
            return CallFailure(sWhat, sCommand, ERROR_NOT_FOUND);
        }
    }
    // Without a code this can only suggest: a key not loaded is offered as a question, and for
    // cover alone.
    return {std::nullopt,
            sWhat + "refused by the driver" +
                (sCommand == "cover" ? ": is the cover's key loaded (kirvo add-key)?" : "") +
                " (the library does not pass the driver's error code on; "
                "torbixd's log has it)"};
}

// The access test's own code picks the branch. No volume and no cover information are settled by
// it; any other code is treated as a failure at the device and goes through the same order of
// reasons as a folder command.
Failure AccessTestFailure(std::int32_t nCode, const std::string& sPath, const Traced& call,
                          const Told& told) {
    const auto lines = Lines(call.sTrace);
    const std::string sWhat = sPath + ": ";
    if (auto failure = OutOfMemory(lines)) {
        return *failure;
    }
    if (nCode == kirvo::ACCESS_TEST_NO_VOLUME) {
        if (auto failure = ResolutionFailure(sPath, lines, call)) {
            return *failure;
        }
        // The code says there is no volume, but the trace holds none of the known resolution
        // messages.
        return {std::nullopt, sWhat + "no volume"};
    }
    // The driver did answer here, so its last refusal is not looked at.
    if (nCode == kirvo::ACCESS_TEST_NO_INFO) {
        return {ERROR_INVALID_DATA, sWhat + "the driver's answer holds no cover information"};
    }
    if (auto failure = TorbixdRefusal(sWhat, told)) {
        return *failure;
    }
    if (auto failure = StoppedDuringCall(sWhat, call, call.lastError)) {
        return *failure;
    }
    if (const auto nSystem = call.lastError) {
        // The command's name matters only for ERROR_NOT_FOUND, which "status" turns into "no key
        // is loaded".
        return CallFailure(sWhat, "status", *nSystem);
    }
    return {std::nullopt, sWhat + "the access test failed at the device; torbixd's log says why"};
}

} // namespace kirvo_cli
