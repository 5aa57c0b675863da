#include "command_line.h"

#include "protocol/status_codes.h"
#include "host/host_input.h"
#include "host/utf16.h"

#include <algorithm>
#include <getopt.h>
#include <string_view>

namespace kirvo_cli {

using namespace kirvo::status;
namespace {

enum OptionCode : int {
    kOptionJson = 256,
    kOptionLibrary,
    kOptionVersion,
    kOptionOfCommand, // the commands' own options follow, in the table's order
};

const option kGeneralOptions[] = {
    {"json", no_argument, nullptr, kOptionJson},
    {"library", required_argument, nullptr, kOptionLibrary},
    {"trace", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptionVersion},
};

// Every command's own options, each name once: getopt_long's code for one is
// kOptionOfCommand and its place here.
const std::vector<const CommandOption*>& OwnOptions() {
    static const std::vector<const CommandOption*> own = [] {
        std::vector<const CommandOption*> all;
        for (const Command& command : Commands()) {
            for (const CommandOption& option : command.options) {
                if (std::none_of(all.begin(), all.end(), [&](const CommandOption* pKnown) {
                        return std::string_view(pKnown->pszName) == option.pszName;
                    })) {
                    all.push_back(&option);
                }
            }
        }
        return all;
    }();
    return own;
}

// The general options, then the commands' own, as getopt_long reads them.
const std::vector<option>& Options() {
    static const std::vector<option> options = [] {
        std::vector<option> all(std::begin(kGeneralOptions), std::end(kGeneralOptions));
        for (std::size_t n = 0; n < OwnOptions().size(); ++n) {
            const CommandOption& own = *OwnOptions()[n];
            const int nArgument = own.pValues != nullptr  ? required_argument
                                  : own.pValue == nullptr ? no_argument
                                  : own.pFlag == nullptr  ? required_argument
                                                          : optional_argument;
            all.push_back(
                {own.pszName, nArgument, nullptr, kOptionOfCommand + static_cast<int>(n)});
        }
        all.push_back({nullptr, 0, nullptr, 0});
        return all;
    }();
    return options;
}

// The long option of that code, when it is the one written out whole.
const option* WrittenWhole(int nCode, const std::string& sWritten) {
    for (const option& known : Options()) {
        if (known.name != nullptr && known.val == nCode &&
            sWritten == std::string("--") + known.name) {
            return &known;
        }
    }
    return nullptr;
}

std::string UsageText() {
    std::string sCommands;
    for (const Command& command : Commands()) {
        std::string sLine = std::string("  ") + command.pszSynopsis;
        // A synopsis too long for its column has its summary on the next line.
        sLine +=
            sLine.size() < 33 ? std::string(33 - sLine.size(), ' ') : "\n" + std::string(33, ' ');
        for (const char* pszAt = command.pszSummary; *pszAt != '\0'; ++pszAt) {
            sLine += *pszAt == '\n' ? "\n" + std::string(33, ' ') : std::string(1, *pszAt);
        }
        sCommands += sLine + "\n";
    }
    return "Usage: kirvo [OPTION]... COMMAND [ARGUMENT]...\n"
           "Hands keys to the encryption driver, covers folders and tells how a folder\n"
           "stands, through the KIRVO library.\n"
           "\n"
           "Commands:\n" +
           sCommands +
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
           "  1  the call failed (the reason is on standard error); for unlock: a\n"
           "     binding did not unlock\n"
           "  2  bad usage\n"
           "  3  status: covered, but its key is not loaded\n"
           "  4  status: not covered\n"
           "\n"
           "Environment:\n"
           "  KIRVO_DEVICE_DIR  (Linux) the folder of the driver's devices; /run/kirvo if unset\n"
           "  KIRVO_BINDINGS_DIR  (Linux) the bindings' directory; /etc/kirvo/bindings if unset\n"
           "\n"
           "See kirvo(1).\n";
}

// The option as written, without a value given with "=": never the value itself.
std::string Written(const char* pszArgument) {
    const std::string_view svArgument = pszArgument != nullptr ? pszArgument : "";
    return std::string(svArgument.substr(0, svArgument.find('=')));
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments);
    Parsed Parse();

private:
    std::optional<Parsed> ReadOptions();
    std::optional<Parsed> TakeOption(int nOption, const char* pszWritten, const char* pszValue);
    std::optional<Parsed> TakeCommand();
    std::optional<Parsed> TakeOperands(std::vector<std::string> operands);
    Parsed Answer();

    Parsed UsageError(std::string sWhy) const;
    Parsed Text(std::string sText) const;
    std::string Shown(const std::string& sWritten) const;

    std::vector<std::string> m_text; // "kirvo" and the arguments
    std::vector<char*> m_argv;       // the same, as getopt_long reorders them
    bool m_bSecret = false;          // a command whose arguments may be a key is named
    Invocation m_invocation;
    Output m_output = Output::kAnswer;
    const Command* m_pCommand = nullptr;
    std::vector<std::pair<const CommandOption*, std::string>> m_commandOptions; // with a value
    std::vector<std::string> m_operands;                                        // the command first
    bool m_bHelp = false;
    bool m_bVersion = false;
};

Parser::Parser(const std::vector<std::string>& arguments) : m_text{"kirvo"} {
    // The form of a usage error is known before the error is: --json anywhere before "--".
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    if (std::find(arguments.begin(), end, "--json") != end) {
        m_output = Output::kJson;
    }
    // Which argument is the command is known only after the options are read, so a line
    // that names add-key anywhere has none of its arguments repeated.
    for (const std::string& sArgument : arguments) {
        const Command* pCommand = FindCommand(sArgument);
        m_bSecret = m_bSecret || (pCommand != nullptr && pCommand->bSecret);
    }
    m_text.insert(m_text.end(), arguments.begin(), arguments.end());
    for (std::string& sArgument : m_text) {
        m_argv.push_back(sArgument.data());
    }
    m_argv.push_back(nullptr);
}

Parsed Parser::UsageError(std::string sWhy) const {
    Parsed parsed;
    parsed.output = m_output;
    if (m_pCommand != nullptr) {
        parsed.report.command = m_pCommand->pszName;
    }
    parsed.report.failure = Failure{ERROR_INVALID_PARAMETER, std::move(sWhy)};
    parsed.report.bUsage = true;
    parsed.report.nExit = kExitUsage;
    return parsed;
}

Parsed Parser::Text(std::string sText) const {
    Parsed parsed;
    parsed.output = m_output;
    if (m_pCommand != nullptr) {
        parsed.report.command = m_pCommand->pszName;
    }
    parsed.report.sText = std::move(sText);
    if (m_output == Output::kJson) {
        parsed.report.extra["text"] = parsed.report.sText;
    }
    return parsed;
}

// An argument as a message may quote it: never on a line that may hold a key.
std::string Parser::Shown(const std::string& sWritten) const {
    return m_bSecret ? " (not shown: it may be a key)" : " '" + sWritten + "'";
}

// Every option, wherever it stands: getopt_long moves the operands behind them, and
// stops at "--".
std::optional<Parsed> Parser::ReadOptions() {
    const int nArgs = static_cast<int>(m_text.size());
    int nOption;
    int nIndex = -1;
    optarg = nullptr;
    while ((nOption = ::getopt_long(nArgs, m_argv.data(), ":vqh", Options().data(), &nIndex)) !=
           -1) {
        // The element the option was written in: before its value when that came apart.
        const bool bValueApart = optarg != nullptr && optind >= 2 &&
                                 optarg == m_argv[static_cast<std::size_t>(optind - 1)];
        const char* pszWritten = m_argv[static_cast<std::size_t>(optind - (bValueApart ? 2 : 1))];
        // getopt_long takes any unambiguous abbreviation: "--key" would be --key-file, and
        // a key typed as --key=SECRET its file's name. Only the whole name is an option.
        if (nIndex >= 0 &&
            Written(pszWritten) !=
                std::string("--") + Options()[static_cast<std::size_t>(nIndex)].name) {
            nOption = '?';
        }
        nIndex = -1;
        const char* pszValue = optarg;
        optarg = nullptr;
        if (auto stop = TakeOption(nOption, pszWritten, pszValue)) {
            return stop;
        }
    }
    m_operands.assign(m_argv.begin() + optind, m_argv.end() - 1);
    return std::nullopt;
}

std::optional<Parsed> Parser::TakeOption(int nOption, const char* pszWritten,
                                         const char* pszValue) {
    switch (nOption) {
    case 'v':
        m_invocation.bTrace = true;
        return std::nullopt;
    case 'q':
        if (m_output != Output::kJson) {
            m_output = Output::kQuiet;
        }
        return std::nullopt;
    case 'h':
        m_bHelp = true;
        return std::nullopt;
    case kOptionJson:
        m_output = Output::kJson;
        return std::nullopt;
    case kOptionVersion:
        m_bVersion = true;
        return std::nullopt;
    case kOptionLibrary:
        m_invocation.library = pszValue;
        return std::nullopt;
    case ':':
        return UsageError("option" + Shown(Written(pszWritten)) + " needs a value");
    case '?':
        // glibc names the option given a value it does not take.
        if (optopt != 0 && WrittenWhole(optopt, Written(pszWritten)) != nullptr) {
            return UsageError("option" + Shown(Written(pszWritten)) + " takes no value");
        }
        return UsageError("unknown option" +
                          Shown(optopt > 0 && optopt < 256 && pszWritten[1] != '-'
                                    ? std::string("-") + static_cast<char>(optopt)
                                    : Written(pszWritten)));
    default:
        // A command's own option: whether the command takes it is known once it is read.
        m_commandOptions.emplace_back(
            OwnOptions()[static_cast<std::size_t>(nOption - kOptionOfCommand)],
            pszValue != nullptr ? pszValue : "");
        return std::nullopt;
    }
}

// The first operand names the command; its own options must be its own.
std::optional<Parsed> Parser::TakeCommand() {
    if (m_operands.empty()) {
        return std::nullopt;
    }
    const std::string sName = m_operands.front();
    m_operands.erase(m_operands.begin());
    m_pCommand = FindCommand(sName);
    if (m_pCommand == nullptr) {
        return UsageError("unknown command" + Shown(sName));
    }
    m_invocation.sCommand = m_pCommand->pszName;
    for (const auto& [pGiven, sValue] : m_commandOptions) {
        const std::string_view svGiven = pGiven->pszName;
        const auto own = std::find_if(
            m_pCommand->options.begin(), m_pCommand->options.end(),
            [svGiven](const CommandOption& option) { return option.pszName == svGiven; });
        if (own == m_pCommand->options.end()) {
            return UsageError(std::string("--") + pGiven->pszName + " is not an option of " +
                              m_pCommand->pszName);
        }
        if (own->pValues != nullptr) {
            (m_invocation.*(own->pValues)).push_back(sValue);
            continue;
        }
        if (own->pFlag != nullptr) {
            m_invocation.*(own->pFlag) = true;
        }
        if (own->pValue != nullptr && (own->pFlag == nullptr || !sValue.empty())) {
            m_invocation.*(own->pValue) = sValue;
        }
    }
    return std::nullopt;
}

Parsed Parser::Parse() {
    opterr = 0;
    optind = 0;
    optopt = 0;
    if (auto stop = ReadOptions()) {
        return *stop;
    }
    if (auto stop = TakeCommand()) {
        return *stop;
    }
    return Answer();
}

// What the parsed line asks for: a text at once, a usage error, or the invocation.
Parsed Parser::Answer() {
    if (m_bVersion) {
        Parsed parsed = Text("kirvo " KIRVO_VERSION "\n");
        if (m_output == Output::kJson) {
            parsed.report.extra = {{"version", KIRVO_VERSION}};
        }
        return parsed;
    }
    if (m_pCommand != nullptr && m_pCommand->operands == Operands::kCommandName) {
        if (m_operands.size() > 1) {
            return UsageError("help takes at most one command");
        }
        if (m_operands.empty()) {
            return Text(UsageText());
        }
        const Command* pAsked = FindCommand(m_operands.front());
        if (pAsked == nullptr) {
            return UsageError("unknown command '" + m_operands.front() + "'");
        }
        return Text(pAsked->pszUsage);
    }
    if (m_bHelp) {
        return Text(m_pCommand != nullptr ? m_pCommand->pszUsage : UsageText());
    }
    if (m_pCommand == nullptr) {
        return UsageError("no command given");
    }
    if (auto stop = TakeOperands(std::move(m_operands))) {
        return *stop;
    }
    m_invocation.bJson = m_output == Output::kJson;
    Parsed parsed;
    parsed.pCommand = m_pCommand;
    parsed.output = m_output;
    parsed.invocation = std::move(m_invocation);
    return parsed;
}

std::optional<Parsed> Parser::TakeOperands(std::vector<std::string> operands) {
    const std::string sName = m_pCommand->pszName;
    if (m_pCommand->operands == Operands::kPath) {
        if (operands.empty()) {
            return UsageError(sName + " needs a PATH");
        }
        if (operands.size() > 1) {
            return UsageError(sName + " takes one PATH");
        }
        if (!ToUtf16(operands.front())) {
            return UsageError("the path is not valid UTF-8");
        }
        m_invocation.path = operands.front();
        return std::nullopt;
    }
    if (m_pCommand->operands == Operands::kNames || m_pCommand->operands == Operands::kName) {
        if (m_pCommand->operands == Operands::kName && operands.size() != 1) {
            return UsageError(sName + " takes one NAME");
        }
        m_invocation.names = std::move(operands);
        return std::nullopt;
    }
    if (operands.empty()) {
        return std::nullopt;
    }
    if (m_pCommand->bSecret) {
        return UsageError(sName + " takes no arguments (not shown: the key is read from "
                                  "--key-file or standard input, never from the command line)");
    }
    return UsageError(sName + " takes no arguments");
}

} // namespace

Parsed ParseCommandLine(const std::vector<std::string>& arguments) {
    return Parser(arguments).Parse();
}

int RunCommandLine(const std::vector<std::string>& arguments) {
    HoldClosedStandardFiles();
    Parsed parsed = ParseCommandLine(arguments);
    if (!parsed.invocation) {
        return Emit(parsed.report, parsed.output);
    }
    Report report = parsed.pCommand->pRun(*parsed.invocation);
    report.command = parsed.pCommand->pszName;
    return Emit(report, parsed.output);
}

} // namespace kirvo_cli
