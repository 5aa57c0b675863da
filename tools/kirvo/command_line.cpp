#include "command_line.h"

#include "calls.h"
#include "progress_watch.h"
#include "demo.h"
#include "host_input.h"
#include "library.h"
#include "secret.h"
#include "trace_redirect.h"
#include "utf16.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

namespace kirvo_cli {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const std::string kUsage =
    std::string(
        "usage: kirvo [--json] [--library FILE] COMMAND [ARGS]\n"
        "\n"
        "Calls the KIRVO library's exports. The library's trace goes to standard output and\n"
        "the result line to standard error; with --json the trace goes to standard error and\n"
        "one result object to standard output.\n"
        "\n"
        "commands:\n"
        "  add-key [--key-file FILE]      AddEncryptionKey, the key from FILE or standard input\n"
        "  del-key                        DelKey\n"
        "  delete-all-keys                DeleteAllKeys\n"
        "  cover PATH [--tags-file FILE]  CoverFolder, or CoverFolderWithTags with FILE's bytes\n"
        "  uncover PATH                   UnCoverFolder\n"
        "  status PATH                    AccessTest: the code and what it means\n") +
    kDemoSummary +
    "\n"
    "options:\n"
    "  --json          one JSON result object on standard output\n"
    "  --library FILE  load this file instead of the default: libkirvo.so.1 from the run\n"
    "                  path, or on Windows KIRVO.dll from this program's folder\n"
    "  --help          this text; COMMAND --help for one command\n"
    "\n"
    "exit status: 0 success, 1 the call failed, 2 bad usage\n";

struct Command {
    const char* pszUsage;
    std::vector<std::string_view> valueOptions;
    bool bTakesPath;
};

const std::map<std::string_view, Command>& Commands() {
    static const std::map<std::string_view, Command> commands = {
        {"add-key",
         {"usage: kirvo add-key [--key-file FILE]\n"
          "Hands the driver a key with AddEncryptionKey. The key is read from FILE, or from\n"
          "standard input: a terminal is asked for one line without echo; a pipe gives all\n"
          "its bytes. One final line break is dropped. Never give a key on the command line.\n",
          {"--key-file"},
          false}},
        {"del-key", {"usage: kirvo del-key\nDeletes the key with DelKey.\n", {}, false}},
        {"delete-all-keys",
         {"usage: kirvo delete-all-keys\nDeletes every key with DeleteAllKeys.\n", {}, false}},
        {"cover",
         {"usage: kirvo cover PATH [--tags-file FILE]\n"
          "Covers the folder with CoverFolder (a time stamp as its user blob), or with\n"
          "CoverFolderWithTags and FILE's bytes (at most 65535) as the user blob.\n",
          {"--tags-file"},
          true}},
        {"uncover",
         {"usage: kirvo uncover PATH\nTakes the folder's cover off with UnCoverFolder.\n",
          {},
          true}},
        {"status",
         {"usage: kirvo status PATH\n"
          "Asks how the folder stands with AccessTest. The driver's codes (as torbixd answers\n"
          "them): 0 covered and its key loaded, 1 covered and its key not loaded, 2 not\n"
          "covered; from the library:\n"
          "253 no volume, 254 no cover information, 255 the call failed. Exit status 0 for a\n"
          "driver's answer, 1 for 253-255.\n",
          {},
          true}},
        {"demo", {kDemoUsage, {"--torbixd"}, false}},
    };
    return commands;
}

int UsageError(const std::string& sWhy, const char* pszUsage) {
    std::fprintf(stderr, "kirvo: %s\n%s", sWhy.c_str(), pszUsage);
    return kExitUsage;
}

struct Invocation {
    bool bJson = false;
    std::optional<std::string> library;
    std::string sCommand;
    std::map<std::string_view, std::string> values;
    std::optional<std::string> path;
};

std::optional<std::vector<std::uint8_t>> ReadTags(const std::string& sFile, std::string& sError) {
    std::ifstream file(NativePath(sFile), std::ios::binary);
    if (!file) {
        sError = "cannot open the tags file " + sFile;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    if (file.bad()) {
        sError = "cannot read the tags file " + sFile;
        return std::nullopt;
    }
    if (bytes.size() > kMaxKeyBytes) {
        sError = "the tags file holds more than 65535 bytes";
        return std::nullopt;
    }
    return bytes;
}

int Report(const Outcome& outcome, bool bJson) {
    if (bJson) {
        std::printf("%s\n", OutcomeJson(outcome).Text().c_str());
    } else {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", OutcomeLine(outcome).c_str());
    }
    return outcome.bSucceeded ? 0 : kExitFailed;
}

int Run(const Invocation& invocation) {
    const Command& command = Commands().at(invocation.sCommand);
    std::optional<Tags> tags;
    if (const auto found = invocation.values.find("--tags-file");
        found != invocation.values.end()) {
        std::string sError;
        auto bytes = ReadTags(found->second, sError);
        if (!bytes) {
            return UsageError(sError, command.pszUsage);
        }
        tags = Tags{found->second, std::move(*bytes)};
    }
    Secret key;
    if (invocation.sCommand == "add-key") {
        const auto found = invocation.values.find("--key-file");
        const auto keyFile =
            found != invocation.values.end() ? std::optional(found->second) : std::nullopt;
        if (auto failure = key.Read(keyFile)) {
            return UsageError(*failure, command.pszUsage);
        }
    }

    if (invocation.sCommand == "demo") {
        const auto found = invocation.values.find("--torbixd");
        return RunDemo(invocation.library,
                       found != invocation.values.end() ? std::optional(found->second)
                                                        : std::nullopt,
                       invocation.bJson);
    }
    std::string sError;
    const auto library = LoadKirvo(invocation.library, sError);
    if (!library) {
        std::fprintf(stderr, "kirvo: %s\n", sError.c_str());
        return kExitFailed;
    }
    const std::string sPath = invocation.path.value_or("");
    Outcome outcome;
    {
        TraceToStderr redirect(invocation.bJson);
        if (invocation.sCommand == "add-key") {
            outcome = CallAddKey(*library, key.CString());
        } else if (invocation.sCommand == "del-key") {
            outcome = CallDelKey(*library);
        } else if (invocation.sCommand == "delete-all-keys") {
            outcome = CallDeleteAllKeys(*library);
        } else if (invocation.sCommand == "cover" || invocation.sCommand == "uncover") {
            // A folder that holds files is converted in place, which takes a while.
            ProgressWatch watch(sPath);
            outcome = invocation.sCommand == "cover" ? CallCover(*library, sPath, tags)
                                                     : CallUncover(*library, sPath);
            const auto totals = watch.Finish();
            if (totals && outcome.bSucceeded) {
                outcome.totals = {{"entries", static_cast<std::int64_t>(totals->nEntries)},
                                  {"bytes", static_cast<std::int64_t>(totals->nBytes)}};
            }
        } else {
            outcome = CallStatus(*library, sPath);
        }
    }
    return Report(outcome, invocation.bJson);
}

} // namespace

int RunCommandLine(const std::vector<std::string>& arguments) {
    Invocation invocation;
    const Command* pCommand = nullptr;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view svArg = arguments[i];
        const char* pszUsage = pCommand != nullptr ? pCommand->pszUsage : kUsage.c_str();
        if (svArg == "--help" || svArg == "-h") {
            std::fputs(pszUsage, stdout);
            return 0;
        }
        if (svArg == "--json") {
            invocation.bJson = true;
            continue;
        }
        const bool bValueOption =
            pCommand == nullptr
                ? svArg == "--library"
                : std::find(pCommand->valueOptions.begin(), pCommand->valueOptions.end(), svArg) !=
                      pCommand->valueOptions.end();
        if (bValueOption) {
            if (i + 1 == arguments.size()) {
                return UsageError(std::string(svArg) + " needs a value", pszUsage);
            }
            if (pCommand == nullptr) {
                invocation.library = arguments[++i];
            } else {
                invocation.values[svArg] = arguments[++i];
            }
            continue;
        }
        if (svArg.size() > 1 && svArg.front() == '-') {
            return UsageError("unknown option " + std::string(svArg), pszUsage);
        }
        if (pCommand == nullptr) {
            const auto found = Commands().find(svArg);
            if (found == Commands().end()) {
                return UsageError("unknown command " + std::string(svArg), kUsage.c_str());
            }
            invocation.sCommand = std::string(svArg);
            pCommand = &found->second;
            continue;
        }
        if (!pCommand->bTakesPath || invocation.path) {
            return UsageError("unexpected argument " + std::string(svArg), pszUsage);
        }
        if (!ToUtf16(svArg)) {
            return UsageError("the path is not valid UTF-8", pszUsage);
        }
        invocation.path = std::string(svArg);
    }
    if (pCommand == nullptr) {
        return UsageError("no command given", kUsage.c_str());
    }
    if (pCommand->bTakesPath && !invocation.path) {
        return UsageError("no PATH given", pCommand->pszUsage);
    }
    return Run(invocation);
}

} // namespace kirvo_cli
