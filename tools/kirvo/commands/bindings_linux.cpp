/*
 * Seals a key with clevis into a JWE kept in the binding store, and later unseals it and hands it
 * to the library. Bind turns the options into a clevis pin and its configuration, has torbixd
 * check the key, feeds it to clevis encrypt and writes the result under a name. Unlock goes the
 * other way for each chosen binding, and calls AddKey only where torbixd reports no key loaded.
 * Listing and unbinding neither run clevis nor touch a key. Names given by the user are checked
 * before the store is opened, since they choose the file there.
 */
#include "bindings.h"

#include "binding_pins.h"
#include "binding_store.h"
#include "calls.h"
#include "secret.h"
#include "host/child_program.h"
#include "host/torbixd_query.h"
#include "protocol/status_codes.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kirvo_cli {

using namespace kirvo::status;
namespace {

// Debian's Clevis; its pins' programs it finds itself.
constexpr const char* kClevis = "/usr/bin/clevis";
// Long enough for a TPM's sealing and for Tang servers slow to answer; a server that does
// not answer at all is given up on well before the boot unit's own limit.
constexpr int kClevisSeconds = 60;
// Used by bind alone when no name is given. Unlock without names takes what the store lists
// instead, and unbind works on a name it is given.
constexpr const char* kDefaultName = "default";

// For a command that stops with nothing else to show. Bad names and options, and a key that cannot
// be read, leave with kExitUsage; the other refusals leave with kExitFailed.
Report Refused(Failure failure, int nExit) {
    Report report;
    return Fail(report, std::move(failure), nExit);
}

// The bindings directory, or the command's failure where it cannot be opened.
std::variant<BindingStore, Report> Store(bool bCreate) {
    auto opened = BindingStore::Open(bCreate);
    if (auto* pWhy = std::get_if<std::string>(&opened)) {
        return Refused({ERROR_PATH_NOT_FOUND, *pWhy}, kExitFailed);
    }
    // The error text is ruled out above, so std::get cannot throw. Callers do likewise, testing
    // for the Report before they take the store.
    return std::move(std::get<BindingStore>(opened));
}

// Takes newlines and spaces off the end alone; tabs and leading blanks stay. ReadPins gets text
// treated this way, while clevis and the store get the JWE as it is.
std::string Trimmed(std::string sText) {
    while (!sText.empty() && (sText.back() == '\n' || sText.back() == ' ')) {
        sText.pop_back();
    }
    return sText;
}

// What torbixd tells of the key, changing nothing: whether a key is loaded, and how many
// of the covered folders this one opens (torbixd's key check). Where torbixd cannot check
// a key, its explanation tells the first and nothing is known of the second.
struct KeyWord {
    bool bLoaded = false;
    std::uint32_t nCovers = 0; // 0 when not known
    std::uint32_t nOpened = 0;
    // Zero covers may mean no covered folder or no knowledge, and neither counts against the key.
    // With 3 covers and 0 opened bind refuses; with 3 and 1, or 0 and 0, it goes on.
    bool OpensNothing() const { return nCovers > 0 && nOpened == 0; }
};
KeyWord AskOfKey(const Secret& key) {
    const auto* pKey = reinterpret_cast<const std::uint8_t*>(key.CString());
    if (const auto check = CheckKeyWithTorbixd({pKey, key.Size()})) {
        // A key still being removed counts as loaded, so unlock does not add one while the removal
        // is under way.
        return {check->held == kirvo::HeldKey::Loaded ||
                    check->held == kirvo::HeldKey::BeingRemoved,
                check->nCovers, check->nOpened};
    }
    // Without any answer here bLoaded is false, so unlock goes on to AddKey and reports what that
    // says.
    const auto told = AskTorbixd("");
    return {told && told->key1 == kirvo::KeyState::Loaded, 0, 0};
}

// "0,7" and the like: PCR numbers 0 to 23, each once.
bool ValidPcrs(const std::string& sPcrs) {
    std::vector<int> seen;
    std::size_t nAt = 0;
    // Runs once more when nAt equals the length, which catches a trailing comma: "0," leaves an
    // empty piece at 2 and is refused, as an empty text is. For "0,7" the pieces start at 0 and 2,
    // and then nAt is 4, past the length of 3.
    while (nAt <= sPcrs.size()) {
        const std::size_t nEnd = std::min(sPcrs.find(',', nAt), sPcrs.size());
        const std::string sOne = sPcrs.substr(nAt, nEnd - nAt);
        // Two digits at most keep std::stoi from overflowing, and digits alone keep out the signs
        // and leading blanks it would accept.
        if (sOne.empty() || sOne.size() > 2 ||
            !std::all_of(sOne.begin(), sOne.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        const int nPcr = std::stoi(sOne);
        // Compared as numbers, so "7,07" names the same PCR twice and is refused.
        if (nPcr > 23 || std::find(seen.begin(), seen.end(), nPcr) != seen.end()) {
            return false;
        }
        seen.push_back(nPcr);
        nAt = nEnd + 1;
    }
    return true;
}

bool ValidUrl(const std::string& sUrl) {
    const bool bScheme = sUrl.rfind("http://", 0) == 0 || sUrl.rfind("https://", 0) == 0;
    // The cast keeps bytes above 0x7F from turning negative where char is signed, so they pass;
    // control characters, the space and DEL do not.
    return bScheme && sUrl.size() <= 2048 && std::none_of(sUrl.begin(), sUrl.end(), [](char c) {
               return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
           });
}

// The pin and its configuration for clevis encrypt, or why the options do not make one.
struct Policy {
    std::string sPin;
    nlohmann::ordered_json config;
};
std::variant<Policy, std::string> PolicyOf(const Invocation& invocation) {
    const std::size_t nPins = invocation.tang.size() + (invocation.bTpm2 ? 1 : 0);
    if (nPins == 0) {
        return "bind needs --tang URL or --tpm2";
    }
    for (const std::string& sUrl : invocation.tang) {
        if (!ValidUrl(sUrl)) {
            return "--tang takes an http:// or https:// URL without spaces";
        }
    }
    if (!invocation.tang.empty() && !invocation.bTrust && invocation.advertisements.empty()) {
        return "bind: a Tang server's keys are trusted only when said: --adv FILE for each "
               "--tang (its advertisement, fetched where it can be trusted), or --trust to "
               "take them as the servers send them now";
    }
    // Equal counts let the loop below take each server's advertisement by the same index. An --adv
    // beside --tpm2 alone is refused here too, as 1 is not 0.
    if (!invocation.advertisements.empty() &&
        invocation.advertisements.size() != invocation.tang.size()) {
        return "bind: --adv is given once for each --tang, in the same order";
    }
    if (invocation.tpm2Pcrs && !ValidPcrs(*invocation.tpm2Pcrs)) {
        return "--tpm2=PCRS takes PCR numbers from 0 to 23, comma-separated, each once";
    }
    // Without --threshold any one of several pins is enough to open the binding.
    std::size_t nThreshold = 1;
    if (invocation.threshold) {
        const std::string& sGiven = *invocation.threshold;
        const bool bDigits =
            !sGiven.empty() && sGiven.size() <= 3 &&
            std::all_of(sGiven.begin(), sGiven.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Three digits at most keep std::stoul in range. Anything malformed becomes 0 and meets
        // the same refusal as a real 0; with 3 pins, 1 to 3 pass and 4 does not.
        nThreshold = bDigits ? std::stoul(sGiven) : 0;
        if (nThreshold == 0 || nThreshold > nPins) {
            return "--threshold is a number from 1 to the pins given (" + std::to_string(nPins) +
                   ")";
        }
    }
    nlohmann::ordered_json tang = nlohmann::ordered_json::array();
    for (std::size_t n = 0; n < invocation.tang.size(); ++n) {
        nlohmann::ordered_json server = {{"url", invocation.tang[n]}};
        if (!invocation.advertisements.empty()) {
            server["adv"] = invocation.advertisements[n];
        }
        tang.push_back(std::move(server));
    }
    // Stays an empty object without PCRs, so it dumps as {} and not as null, and clevis still gets
    // a JSON object to read.
    nlohmann::ordered_json tpm2 = nlohmann::ordered_json::object();
    if (invocation.tpm2Pcrs) {
        tpm2 = {{"pcr_bank", "sha256"}, {"pcr_ids", *invocation.tpm2Pcrs}};
    }
    // A lone pin goes to clevis under its own name; tang[0] exists here because one pin that is
    // not the TPM must be a server. Anything else becomes clevis's sss pin, which shares the
    // secret out: two servers, --tpm2 and --threshold 2 give t as 2 over three shares. An explicit
    // --threshold 1 with one pin makes an sss pin too.
    if (nPins == 1 && !invocation.threshold) {
        return invocation.bTpm2 ? Policy{"tpm2", tpm2} : Policy{"tang", tang[0]};
    }
    nlohmann::ordered_json pins = nlohmann::ordered_json::object();
    if (!tang.empty()) {
        pins["tang"] = tang;
    }
    if (invocation.bTpm2) {
        pins["tpm2"] = tpm2;
    }
    return Policy{"sss", {{"t", nThreshold}, {"pins", pins}}};
}

bool ClevisThere(std::string& sWhy) {
    if (::access(kClevis, X_OK) == 0) {
        return true;
    }
    sWhy = std::string(kClevis) + " is missing: install Debian's clevis (and clevis-tpm2 for "
                                  "the TPM)";
    return false;
}

// Whether the Tang server's host takes a connection on its port within a few seconds.
bool Answers(const std::string& sUrl) {
    const bool bTls = sUrl.rfind("https://", 0) == 0;
    std::string sHost = sUrl.substr(bTls ? 8 : 7);
    sHost = sHost.substr(0, sHost.find('/'));
    std::string sPort = bTls ? "443" : "80";
    const std::size_t nColon = sHost.rfind(':');
    // A colon with a closing bracket after it lies inside an IPv6 host and starts no port, so the
    // scheme's default port stays.
    if (nColon != std::string::npos && sHost.find(']', nColon) == std::string::npos) {
        sPort = sHost.substr(nColon + 1);
        sHost = sHost.substr(0, nColon);
    }
    // getaddrinfo takes an IPv6 host without its brackets.
    if (sHost.size() > 2 && sHost.front() == '[' && sHost.back() == ']') {
        sHost = sHost.substr(1, sHost.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pFound = nullptr;
    if (::getaddrinfo(sHost.c_str(), sPort.c_str(), &hints, &pFound) != 0) {
        return false;
    }
    bool bAnswers = false;
    // Tries the addresses in turn until one connects. Each may wait 3 seconds, so a host with two
    // silent addresses takes about 6, besides the name lookup.
    for (const addrinfo* pAt = pFound; pAt != nullptr && !bAnswers; pAt = pAt->ai_next) {
        const int nSocket =
            ::socket(pAt->ai_family, pAt->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (nSocket < 0) {
            continue;
        }
        if (::connect(nSocket, pAt->ai_addr, pAt->ai_addrlen) == 0) {
            bAnswers = true;
        } else if (errno == EINPROGRESS) {
            // POLLOUT is raised for a failed connect as well, so SO_ERROR decides: 0 means
            // connected. A timeout makes poll return 0 and counts as no answer.
            pollfd wait = {nSocket, POLLOUT, 0};
            int nError = 0;
            socklen_t nSize = sizeof nError;
            bAnswers = ::poll(&wait, 1, 3000) == 1 &&
                       ::getsockopt(nSocket, SOL_SOCKET, SO_ERROR, &nError, &nSize) == 0 &&
                       nError == 0;
        }
        ::close(nSocket);
    }
    ::freeaddrinfo(pFound);
    return bAnswers;
}

// Why clevis decrypt gave no key, from the binding's pins and clevis's own words.
std::string WhyNotDecrypted(const BindingPins& pins, const std::string& sClevisSaid,
                            nlohmann::ordered_json& entry) {
    std::vector<std::string> silent;
    bool bTpm = false;
    // The servers are probed one after another, and only once a decrypt has failed, so a binding
    // that opens never pays for the waiting.
    for (const Pin& pin : pins.pins) {
        if (pin.sKind == "tang") {
            if (!Answers(pin.sUrl)) {
                silent.push_back(pin.sUrl);
            }
        }
        bTpm = bTpm || pin.sKind == "tpm2";
    }
    // Set before the caller's fail copies the entry, so the JSON lists the silent servers
    // whichever reason is given below; the list is empty when all answer.
    entry["unreachable"] = silent;
    const std::string sSaid = sClevisSaid.empty() ? "" : " (clevis: " + sClevisSaid + ")";
    const std::size_t nLeft = pins.pins.size() - silent.size();
    std::string sServers = silent.size() == 1 ? "the Tang server " : "Tang servers ";
    for (std::size_t n = 0; n < silent.size(); ++n) {
        sServers += (n > 0 ? ", " : "") + silent[n];
    }
    // Silence is the reason only when it leaves fewer pins than needed. With two servers, a TPM
    // and a threshold of 2, both servers silent leave 1 of 3, which is too few. One silent server
    // leaves 2, which would do, so the TPM is named below.
    if (!silent.empty() && nLeft < pins.nThreshold) {
        std::string sWhy = sServers + " could not be reached";
        if (pins.pins.size() > 1) {
            sWhy += ": too few shares, " + std::to_string(nLeft) + " of " +
                    std::to_string(pins.pins.size()) + " pins left where " +
                    std::to_string(pins.nThreshold) + " are needed";
        }
        return sWhy + sSaid;
    }
    if (bTpm) {
        return "the TPM refused or could not be reached" +
               (silent.empty() ? "" : "; " + sServers + " could not be reached") + sSaid;
    }
    return "clevis could not decrypt it, though its servers answer: the binding may be "
           "damaged or its servers' keys changed" +
           sSaid;
}

// The last line clevis wrote, which says what failed.
std::string LastLine(const std::string& sError) {
    // Trimmed first, or the newline that ends the output would leave an empty last line. "a\nb\n"
    // gives "b", and a text of one line comes back whole.
    const std::string sTrimmed = Trimmed(sError);
    return sTrimmed.substr(sTrimmed.rfind('\n') == std::string::npos ? 0
                                                                     : sTrimmed.rfind('\n') + 1);
}

// One binding decrypted and its key handed to the library: the entry of the JSON's
// bindings array, with "unlocked" and the answer, or the reason.
nlohmann::ordered_json UnlockOne(const BindingStore& store, const std::string& sName,
                                 const Invocation& invocation,
                                 const std::optional<Library>& library,
                                 const std::string& sLoadError) {
    nlohmann::ordered_json entry = {{"name", sName}, {"unlocked", false}};
    // Returns a copy of the entry as filled so far, with "unlocked" still false, so a later
    // failure keeps the pins added on the way.
    const auto fail = [&](std::string sWhy) {
        entry["error"] = std::move(sWhy);
        return entry;
    };
    std::string sWhy;
    const auto jwe = store.Read(sName, sWhy);
    if (!jwe) {
        return fail(sWhy);
    }
    const auto pins = ReadPins(Trimmed(*jwe));
    if (!pins) {
        return fail("damaged: " + store.PathOf(sName) + " is not a Clevis binding kirvo can read");
    }
    entry.update(PinsJson(*pins));
    Secret key;
    bool bRoom = true;
    // The JWE is the child's input, and its output goes straight into the Secret, so the key never
    // passes through a plain string here.
    const ChildRun run = RunChild(
        {kClevis, "decrypt"}, *jwe,
        [&](const char* pBytes, std::size_t n) {
            bRoom = key.Add(pBytes, n);
            return bRoom;
        },
        kClevisSeconds);
    if (run.nExit != 0) {
        return fail(WhyNotDecrypted(*pins, LastLine(run.sError), entry));
    }
    // A zero exit tells only that something was decrypted; its content is checked before torbixd
    // or the library sees it.
    if (auto why = key.Check()) {
        return fail("damaged: what it holds is no key (" + *why + ")");
    }
    // A key loaded stays: were it another, its folders would lock.
    const KeyWord word = AskOfKey(key);
    // Asked after decrypting, so a binding whose pins fail is reported as not unlocked even while
    // a key is loaded.
    if (word.bLoaded) {
        entry["unlocked"] = true;
        entry["answer"] = "a key is loaded already; left as it is";
        return entry;
    }
    // A library that did not load matters only from here on: with a key loaded already, the
    // binding has counted as unlocked above.
    if (!library) {
        return fail(sLoadError);
    }
    const Report added =
        Calls(*library, invocation.bTrace ? stderr : nullptr).AddKey(key.CString());
    if (added.failure) {
        return fail(added.failure->sMessage);
    }
    entry["unlocked"] = true;
    // AddKey's report carries an answer whenever it carries no failure, so there is one to take.
    entry["answer"] = *added.answer;
    return entry;
}

} // namespace

Report RunBind(const Invocation& invocation) {
    const std::string sName = invocation.name.value_or(kDefaultName);
    if (auto why = BadBindingName(sName)) {
        return Refused({ERROR_INVALID_NAME, *why}, kExitUsage);
    }
    auto policy = PolicyOf(invocation);
    if (auto* pWhy = std::get_if<std::string>(&policy)) {
        return Refused({ERROR_INVALID_PARAMETER, *pWhy}, kExitUsage);
    }
    std::string sWhy;
    if (!ClevisThere(sWhy)) {
        return Refused({ERROR_FILE_NOT_FOUND, sWhy}, kExitFailed);
    }
    // Bind alone may create the directory, and does so only after the name, the options and clevis
    // itself have been checked.
    auto opened = Store(true);
    if (auto* pReport = std::get_if<Report>(&opened)) {
        return *pReport;
    }
    const BindingStore& store = std::get<BindingStore>(opened);
    // Said before the key is asked for.
    if (!invocation.bReplace && store.Has(sName)) {
        return Refused({ERROR_ALREADY_EXISTS, "a binding named " + sName +
                                                  " is there already: bind --replace replaces it"},
                       kExitFailed);
    }
    Secret key;
    if (auto why = key.Read(invocation.keyFile)) {
        return Refused({ERROR_INVALID_PARAMETER, *why}, kExitUsage);
    }
    // Stops a mistyped key before it is sealed, where it would fail only at the next unlock. Where
    // torbixd cannot tell, or no folder is covered, the key is bound unchecked.
    if (const KeyWord word = AskOfKey(key); word.OpensNothing()) {
        return Refused({ERROR_INVALID_PASSWORD,
                        "bind: the key opens none of the " + std::to_string(word.nCovers) +
                            (word.nCovers == 1 ? " folder" : " folders") +
                            " covered with key 1: is it mistyped? Nothing was bound"},
                       kExitFailed);
    }
    const Policy& chosen = std::get<Policy>(policy);
    // The arguments hold the pin and its configuration but not the key, which goes to clevis as
    // input and so stays out of the process list.
    std::vector<std::string> arguments = {kClevis, "encrypt", chosen.sPin, chosen.config.dump()};
    // Clevis asks whether to trust a server's keys when it has no advertisement; -y answers yes.
    // PolicyOf lets no Tang server through without either --trust or advertisements.
    if (invocation.bTrust) {
        arguments.emplace_back("-y");
    }
    std::string sJwe;
    const ChildRun run = RunChild(
        arguments, {key.CString(), key.Size()},
        [&](const char* pBytes, std::size_t n) {
            sJwe.append(pBytes, n);
            return sJwe.size() <= kMaxBindingBytes;
        },
        kClevisSeconds);
    // A zero exit is not enough: the output must also read as a binding, or nothing is written and
    // a binding of that name stays as it was.
    const auto pins = run.nExit == 0 ? ReadPins(Trimmed(sJwe)) : std::nullopt;
    if (!pins) {
        return Refused({ERROR_GEN_FAILURE, "bind: clevis encrypt failed: " +
                                               (run.sError.empty() ? std::string("no binding made")
                                                                   : LastLine(run.sError))},
                       kExitFailed);
    }
    // Has was asked before the key was read and clevis ran, so its answer may be out of date by
    // now; Write is given bReplace too.
    if (auto why = store.Write(sName, sJwe, invocation.bReplace)) {
        return Refused({ERROR_WRITE_FAULT, *why}, kExitFailed);
    }
    Report report;
    report.answer = sName + ": bound to " + DescribePins(*pins);
    report.extra = {{"name", sName}, {"file", store.PathOf(sName)}};
    report.extra.update(PinsJson(*pins));
    return report;
}

Report RunUnlock(const Invocation& invocation) {
    // The whole list is checked before any binding is touched, so one bad name among several
    // unlocks none of them.
    for (const std::string& sName : invocation.names) {
        if (auto why = BadBindingName(sName)) {
            return Refused({ERROR_INVALID_NAME, *why}, kExitUsage);
        }
    }
    auto opened = Store(false);
    if (auto* pReport = std::get_if<Report>(&opened)) {
        return *pReport;
    }
    const BindingStore& store = std::get<BindingStore>(opened);
    const std::vector<std::string> names =
        invocation.names.empty() ? store.Names() : invocation.names;
    Report report;
    // Having nothing to unlock is a success, and it is settled before clevis is looked for, so a
    // machine without bindings needs no clevis.
    if (names.empty()) {
        report.answer = "no bindings in " + store.Dir();
        report.extra = {{"bindings", nlohmann::ordered_json::array()}};
        return report;
    }
    std::string sWhy;
    if (!ClevisThere(sWhy)) {
        return Refused({ERROR_FILE_NOT_FOUND, sWhy}, kExitFailed);
    }
    std::string sLoadError;
    // Loaded once for all the bindings. A failure does not end the command here; UnlockOne reports
    // it for each binding that needs the library.
    const auto library = LoadKirvo(invocation.library, sLoadError);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    std::string sLines;
    std::size_t nUnlocked = 0;
    // Goes on after a success as after a failure. Once one binding has loaded its key, the next is
    // still decrypted, then finds a key loaded and counts as unlocked too.
    for (const std::string& sName : names) {
        nlohmann::ordered_json entry = UnlockOne(store, sName, invocation, library, sLoadError);
        if (entry["unlocked"] == true) {
            ++nUnlocked;
            sLines += sName + ": unlocked (" + entry["answer"].get<std::string>() + ")\n";
        } else {
            sLines += sName + ": not unlocked: " + entry["error"].get<std::string>() + "\n";
        }
        entries.push_back(std::move(entry));
    }
    report.extra = {{"bindings", entries}};
    // Takes off the last newline; names is not empty here, so there is at least one line.
    sLines.pop_back();
    // One failure is enough to fail the command: with 2 of 3 unlocked it says that 1 of 3 did not,
    // and the entries of all three stay in the report.
    if (nUnlocked == names.size()) {
        report.answer = sLines;
        return report;
    }
    return Fail(report,
                {ERROR_ACCESS_DENIED, "unlock: " + std::to_string(names.size() - nUnlocked) +
                                          " of " + std::to_string(names.size()) +
                                          " bindings did not unlock\n" + sLines},
                kExitFailed);
}

Report RunBindings(const Invocation&) {
    auto opened = Store(false);
    if (auto* pReport = std::get_if<Report>(&opened)) {
        return *pReport;
    }
    const BindingStore& store = std::get<BindingStore>(opened);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    std::string sLines;
    for (const std::string& sName : store.Names()) {
        nlohmann::ordered_json entry = {{"name", sName}};
        std::string sWhy;
        const auto jwe = store.Read(sName, sWhy);
        // The pins are read from the stored file alone, so listing works with the servers down and
        // without clevis.
        const auto pins = jwe ? ReadPins(Trimmed(*jwe)) : std::nullopt;
        if (pins) {
            entry.update(PinsJson(*pins));
            sLines += sName + ": " + DescribePins(*pins) + "\n";
        } else {
            // A binding that cannot be read stays in the list with its reason, and the command
            // still succeeds. sWhy speaks for a failed read, the fixed text for a file that was
            // read but holds no binding.
            entry["error"] = jwe ? "damaged: not a Clevis binding kirvo can read" : sWhy;
            sLines += sName + ": " + entry["error"].get<std::string>() + "\n";
        }
        entries.push_back(std::move(entry));
    }
    Report report;
    report.extra = {{"bindings", entries}};
    report.answer =
        sLines.empty() ? "no bindings in " + store.Dir() : sLines.substr(0, sLines.size() - 1);
    return report;
}

Report RunUnbind(const Invocation& invocation) {
    // names must hold at least one name, as front() of an empty vector is undefined.
    const std::string& sName = invocation.names.front();
    if (auto why = BadBindingName(sName)) {
        return Refused({ERROR_INVALID_NAME, *why}, kExitUsage);
    }
    auto opened = Store(false);
    if (auto* pReport = std::get_if<Report>(&opened)) {
        return *pReport;
    }
    if (auto why = std::get<BindingStore>(opened).Remove(sName)) {
        return Refused({ERROR_NOT_FOUND, *why}, kExitFailed);
    }
    Report report;
    report.answer = sName + ": unbound";
    report.extra = {{"name", sName}};
    return report;
}

} // namespace kirvo_cli
