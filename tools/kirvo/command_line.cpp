/*
 * Turns the argument list into either an Invocation to run or a finished report, and then acts on
 * whichever it got. ParseCommandLine scans with getopt_long twice, first up to the command's name
 * and then from it, and checks the operands against the command's entry in the map. RunCommandLine
 * emits a ready report at once, or else runs the command and returns its exit status. The scan
 * works through getopt's global variables, so two parses must not run at the same time.
 */
#include "command_line.h"

#include "commands.h"
#include "demo.h"
#include "host_input.h"
#include "protocol/status_codes.h"
#include "utf16.h"

#include <algorithm>
#include <getopt.h>
#include <map>
#include <string_view>

namespace kirvo_cli {

using namespace kirvo::status;
namespace {

// Starting at 256 keeps these codes clear of the character codes getopt_long also returns, such as
// 'v', ':' and '?'. The unknown-option message relies on the same border.
enum OptionCode : int {
    kOptionJson = 256,
    kOptionLibrary,
    kOptionVersion,
    kOptionKeyFile,
    kOptionTagsFile,
    kOptionTorbixd,
};

const std::string kUsage =
    std::string("Usage: kirvo [OPTION]... COMMAND [ARGUMENT]...\n"
                "Hands keys to the encryption driver, covers folders and tells how a folder\n"
                "stands, through the KIRVO library.\n"
                "\n"
                "Commands:\n"
                "  add-key [--key-file=FILE]      hand the driver a key from FILE or stdin\n"
                "  del-key                        delete the key\n"
                "  delete-all-keys                delete every key\n"
                "  cover PATH [--tags-file=FILE]  cover the folder, FILE's bytes its user blob\n"
                "  uncover PATH                   take the folder's own cover off\n"
                "  status PATH                    how the folder stands; the exit status too\n") +
    kDemoSummary +
    "  help [COMMAND]                 this text, or one command's\n"
    "\n"
    "Options:\n"
    "  -v, --trace         show the library's trace on standard error\n"
    "  -q, --quiet         no answer on standard output: the exit status tells\n"
    "      --json          one JSON object on standard output, whatever happens\n"
    "      --library=FILE  load FILE, not libkirvo.so.1 from the run path\n"
    "                      (Windows: KIRVO.dll from this program's folder)\n"
    "  -h, --help          this text; kirvo help COMMAND for one command\n"
    "      --version       kirvo's version\n"
    "\n"
    "Exit status:\n"
    "  0  success; for status: covered, and its key is loaded\n"
    "  1  the call failed (the reason is on standard error)\n"
    "  2  bad usage\n"
    "  3  status: covered, but its key is not loaded\n"
    "  4  status: not covered\n"
    "\n"
    "Environment:\n"
    "  KIRVO_DEVICE_DIR  (Linux) the folder of the driver's devices; /run/kirvo if unset\n"
    "\n"
    "See kirvo(1).\n";

struct Command {
    const char* pszUsage;
    int nOption; // the command's own option, 0 for none
    // True demands exactly one operand; false refuses operands, except for help, which is answered
    // before that check.
    bool bTakesPath;
};

// Built on the first call and never changed afterwards, so the parser can keep a pointer to an
// entry across its two passes. The keys are views of string literals and need no storage of their
// own.
const std::map<std::string_view, Command>& Commands() {
    static const std::map<std::string_view, Command> commands = {
        {"add-key",
         {"Usage: kirvo add-key [--key-file=FILE]\n"
          "Hands the driver a key with AddEncryptionKey. The key is read from FILE, or from\n"
          "standard input: a terminal is asked for one line without echo; a pipe gives all\n"
          "its bytes. One final line break is dropped. A key is never taken from the command\n"
          "line. Answers \"key added\", or \"key replaced\" when the driver had one.\n",
          kOptionKeyFile, false}},
        {"del-key",
         {"Usage: kirvo del-key\nDeletes the key with DelKey. Answers \"key deleted\".\n", 0,
          false}},
        {"delete-all-keys",
         {"Usage: kirvo delete-all-keys\n"
          "Deletes every key with DeleteAllKeys. Answers \"all keys deleted\".\n",
          0, false}},
        {"cover",
         {"Usage: kirvo cover PATH [--tags-file=FILE]\n"
          "Covers the folder with CoverFolder (a time stamp as its user blob), or with\n"
          "CoverFolderWithTags and FILE's bytes as the user blob: at most 65535, from a\n"
          "regular file, a pipe, or standard input for \"-\". Answers \"PATH: covered\".\n",
          kOptionTagsFile, true}},
        {"uncover",
         {"Usage: kirvo uncover PATH\n"
          "Takes the folder's own cover off with UnCoverFolder; the folder need not exist\n"
          "any more. Answers \"PATH: uncovered\".\n",
          0, true}},
        {"status",
         {"Usage: kirvo status PATH\n"
          "Asks how the folder stands with AccessTest. Answers and exit status:\n"
          "  PATH: covered, key loaded      0\n"
          "  PATH: covered, key not loaded  3\n"
          "  PATH: not covered              4\n"
          "and 1 with the reason on standard error when the driver cannot tell.\n",
          0, true}},
        {"demo", {kDemoUsage, kOptionTorbixd, false}},
        {"help",
         {"Usage: kirvo help [COMMAND]\nThe usage of kirvo, or of one command.\n", 0, false}},
    };
    return commands;
}

// A null third field makes getopt_long return the fourth as its result. Trace, quiet and help
// return the letter of their short form, so one case serves both spellings. The row of nulls ends
// the table and must stay last.
constexpr option kOptions[] = {
    {"json", no_argument, nullptr, kOptionJson},
    {"library", required_argument, nullptr, kOptionLibrary},
    {"trace", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptionVersion},
    {"key-file", required_argument, nullptr, kOptionKeyFile},
    {"tags-file", required_argument, nullptr, kOptionTagsFile},
    {"torbixd", required_argument, nullptr, kOptionTorbixd},
    {nullptr, 0, nullptr, 0},
};

// Finds the long name for a code, for use in messages. The null test keeps the closing row from
// being returned as a name.
const char* OptionName(int nCode) {
    for (const option& entry : kOptions) {
        if (entry.val == nCode && entry.name != nullptr) {
            return entry.name;
        }
    }
    return "";
}

// Leaves invocation empty, which is how RunCommandLine knows there is nothing to run and only a
// report to emit.
Parsed UsageError(std::optional<std::string> command, std::string sWhy, Output output) {
    Parsed parsed;
    parsed.output = output;
    parsed.report.command = std::move(command);
    parsed.report.failure = Failure{ERROR_INVALID_PARAMETER, std::move(sWhy)};
    parsed.report.bUsage = true;
    parsed.report.nExit = kExitUsage;
    return parsed;
}

Parsed Text(std::optional<std::string> command, std::string sText, Output output) {
    Parsed parsed;
    parsed.output = output;
    parsed.report.command = std::move(command);
    parsed.report.sText = std::move(sText);
    if (output == Output::kJson) {
        // Emit prints only the JSON object in this mode and passes over sText, so the text has to
        // travel in the object as well.
        parsed.report.extra["text"] = parsed.report.sText;
    }
    return parsed;
}

// The option as written, without a value given with "=": never the value itself.
std::string Written(const char* pszArgument) {
    // Without a "=" find gives npos and substr keeps the whole argument; "--bogus=abc" gives
    // "--bogus".
    const std::string_view svArgument = pszArgument != nullptr ? pszArgument : "";
    return std::string(svArgument.substr(0, svArgument.find('=')));
}

} // namespace

// The first option error ends the parse, so it wins over --version and --help. After the scan come
// --version, the help command, --help, a missing command and last the operands, so asking for help
// on cover does not first require a PATH.
Parsed ParseCommandLine(const std::vector<std::string>& arguments) {
    // The form of a usage error is known before the error is: --json anywhere before "--".
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    Invocation invocation;
    if (std::find(arguments.begin(), end, "--json") != end) {
        invocation.output = Output::kJson;
    }

    std::vector<std::string> argvText{"kirvo"};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& sArgument : argvText) {
        // getopt_long wants writable char pointers. They point into argvText, which must not grow
        // or change from here on, or argv and optarg would dangle.
        argv.push_back(sArgument.data());
    }
    argv.push_back(nullptr);
    const int nArgs = static_cast<int>(argvText.size());

    // First the options before the command, then, from the command on, its own and the
    // general ones, in any order.
    const Command* pCommand = nullptr;
    std::optional<std::string> command;
    std::vector<std::string> operands;
    bool bHelp = false;
    bool bVersion = false;
    // Keeps getopt_long from printing messages of its own; errors go into the report instead,
    // where JSON output and the hiding of add-key's input apply.
    opterr = 0;
    // Zero rather than 1 tells GNU getopt to start afresh and forget its place in an earlier
    // argument list. It is set again before the second pass for the same reason.
    optind = 0;
    int nStart = 0;
    for (int nPass = 0; nPass < 2; ++nPass) {
        // The "+" stops the first pass at the first word that is no option, the command's name.
        // Without it that pass would run on into the command's own options and refuse --key-file
        // as coming too early. The ":" makes a missing value return ':' instead of '?'.
        const char* pszOptions = nPass == 0 ? "+:vqh" : ":vqh";
        int nOption;
        while ((nOption = ::getopt_long(nArgs - nStart, argv.data() + nStart, pszOptions, kOptions,
                                        nullptr)) != -1) {
            // The command is still unset in the first pass, so this can be true only in the
            // second.
            const bool bSecret = command == "add-key";
            // optind counts from nStart, hence the sum. After a rejected long option it stands
            // just past that option. When a separate value was taken this is the value instead,
            // but only the error cases read it.
            const char* pszWritten = argv[nStart + optind - 1];
            switch (nOption) {
            case 'v':
                invocation.bTrace = true;
                break;
            case 'q':
                // JSON wins over quiet in either order: "-q --json" and "--json -q" both end as
                // JSON.
                if (invocation.output != Output::kJson) {
                    invocation.output = Output::kQuiet;
                }
                break;
            case 'h':
                bHelp = true;
                break;
            case kOptionJson:
                invocation.output = Output::kJson;
                break;
            case kOptionVersion:
                bVersion = true;
                break;
            case kOptionLibrary:
                invocation.library = optarg;
                break;
            case kOptionKeyFile:
            case kOptionTagsFile:
            case kOptionTorbixd:
                // The null test comes first because an option ahead of the command has no entry to
                // compare with. For example, "cover --key-file=k" is refused, since cover's own
                // option is kOptionTagsFile.
                if (pCommand == nullptr || pCommand->nOption != nOption) {
                    return UsageError(command,
                                      std::string("--") + OptionName(nOption) +
                                          (pCommand == nullptr
                                               ? " comes after its command"
                                               : " is not an option of " + *command),
                                      invocation.output);
                }
                (nOption == kOptionKeyFile    ? invocation.keyFile
                 : nOption == kOptionTagsFile ? invocation.tagsFile
                                              : invocation.torbixd) = optarg;
                break;
            // Only an option found in kOptions can lack its value, so the word repeated here is an
            // option's name, not something typed by mistake.
            case ':':
                return UsageError(command, "option '" + Written(pszWritten) + "' needs a value",
                                  invocation.output);
            default:
                // A key that begins with a dash and is typed on the command line would land here,
                // so the message must not repeat it.
                if (bSecret) {
                    return UsageError(command,
                                      "add-key takes no such option (not shown: it may be a key)",
                                      invocation.output);
                }
                return UsageError(command,
                                  optopt != 0 && optopt < 256
                                      ? std::string("unknown option '-") +
                                            static_cast<char>(optopt) + "'"
                                      : "unknown option '" + Written(pszWritten) + "'",
                                  invocation.output);
            }
        }
        const int nNext = nStart + optind;
        if (nPass == 0) {
            // No command was given. Leaving the loop skips the second pass, yet --version and
            // --help are still answered below.
            if (nNext >= nArgs) {
                break;
            }
            const auto found = Commands().find(argvText[static_cast<std::size_t>(nNext)]);
            if (found == Commands().end()) {
                return UsageError(std::nullopt,
                                  "unknown command '" + argvText[static_cast<std::size_t>(nNext)] +
                                      "'",
                                  invocation.output);
            }
            command = std::string(found->first);
            pCommand = &found->second;
            // The second pass sees the command's name as its argv[0], which getopt skips as a
            // program name. For "kirvo --json status /a" the first pass ends with optind 2, so
            // nStart is 2 and the second scans two words, "status" and "/a".
            nStart = nNext;
            optind = 0;
        } else {
            operands.assign(argvText.begin() + nNext, argvText.end());
        }
    }

    if (bVersion) {
        Parsed parsed = Text(command, "kirvo " KIRVO_VERSION "\n", invocation.output);
        if (invocation.output == Output::kJson) {
            // Replaces the "text" entry that Text has just added, so the object carries the bare
            // version instead.
            parsed.report.extra = {{"version", KIRVO_VERSION}};
        }
        return parsed;
    }
    // Answered entirely here; help never becomes an Invocation, so RunCommand is not asked to run
    // it.
    if (command == "help") {
        if (operands.size() > 1) {
            return UsageError(command, "help takes at most one command", invocation.output);
        }
        if (operands.empty()) {
            return Text(command, kUsage, invocation.output);
        }
        const auto found = Commands().find(operands.front());
        if (found == Commands().end()) {
            return UsageError(command, "unknown command '" + operands.front() + "'",
                              invocation.output);
        }
        return Text(command, found->second.pszUsage, invocation.output);
    }
    // Must stay ahead of the test for a missing command, as plain "kirvo --help" has none and gets
    // the general usage.
    if (bHelp) {
        return Text(command, pCommand != nullptr ? pCommand->pszUsage : kUsage, invocation.output);
    }
    if (pCommand == nullptr) {
        return UsageError(std::nullopt, "no command given", invocation.output);
    }
    if (pCommand->bTakesPath) {
        if (operands.empty()) {
            return UsageError(command, *command + " needs a PATH", invocation.output);
        }
        if (operands.size() > 1) {
            return UsageError(command, *command + " takes one PATH", invocation.output);
        }
        // Only whether the conversion works matters here: its result is dropped and the invocation
        // keeps the path in UTF-8.
        if (!ToUtf16(operands.front())) {
            return UsageError(command, "the path is not valid UTF-8", invocation.output);
        }
        invocation.path = operands.front();
    } else if (!operands.empty()) {
        return UsageError(command,
                          *command == "add-key"
                              ? "add-key takes no arguments (not shown: the key is read from "
                                "--key-file or standard input, never from the command line)"
                              : *command + " takes no arguments",
                          invocation.output);
    }
    invocation.sCommand = *command;
    Parsed parsed;
    // Copied out before the next line moves the invocation away; Emit needs the output form in
    // both outcomes.
    parsed.output = invocation.output;
    parsed.invocation = std::move(invocation);
    return parsed;
}

int RunCommandLine(const std::vector<std::string>& arguments) {
    HoldClosedStandardFiles();
    Parsed parsed = ParseCommandLine(arguments);
    if (!parsed.invocation) {
        return Emit(parsed.report, parsed.output);
    }
    // RunDemo gives the exit status itself, so its result does not pass through Emit as a Report
    // does.
    if (parsed.invocation->sCommand == "demo") {
        return RunDemo(parsed.invocation->library, parsed.invocation->torbixd,
                       parsed.output == Output::kJson);
    }
    return Emit(RunCommand(*parsed.invocation), parsed.output);
}

} // namespace kirvo_cli
