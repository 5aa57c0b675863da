/*
 * Holds kirvo's subcommands as constant data, each row tying a name to its operand rule, its own
 * options, its handler and its help texts. Options name their targets as pointers to members of
 * Invocation, so a reader of the table can store a value through them without knowing which
 * command it serves. The option arrays come first because the rows refer to them by span. It all
 * lives in static storage, so the span from Commands and the row pointer from FindCommand stay
 * good for the whole run.
 */
#include "command_table.h"

#include "commands/bindings.h"
#include "commands/commands.h"
#include "demo/demo.h"

namespace kirvo_cli {
namespace {

// Each entry gives the name without its dashes, then the member for a value, then the member for a
// flag; a nullptr in one of the two says which kind it is. The array stands at namespace scope
// because a row keeps only a span of it, which would dangle over a local array.
const CommandOption kAddKeyOptions[] = {{"key-file", &Invocation::keyFile, nullptr},
                                        {"replace", nullptr, &Invocation::bReplace}};
// The target is an optional string, which can keep an option left out apart from one given an
// empty value.
const CommandOption kCoverOptions[] = {{"tags-file", &Invocation::tagsFile, nullptr}};
const CommandOption kDemoOptions[] = {{"torbixd", &Invocation::torbixd, nullptr}};
// tang and adv leave the single value and the flag null and fill the fourth member, a list, so
// each may be repeated. The two lists are separate and pair up by position: the second --adv
// belongs to the second --tang. tpm2 has both a value and a flag, so --tpm2 alone is valid, while
// --tpm2=0,7 has tpm2Pcrs to hold "0,7". threshold is kept as text here, not as a number.
const CommandOption kBindOptions[] = {{"tang", nullptr, nullptr, &Invocation::tang},
                                      {"adv", nullptr, nullptr, &Invocation::advertisements},
                                      {"trust", nullptr, &Invocation::bTrust},
                                      {"tpm2", &Invocation::tpm2Pcrs, &Invocation::bTpm2},
                                      {"threshold", &Invocation::threshold, nullptr},
                                      {"name", &Invocation::name, nullptr},
                                      {"key-file", &Invocation::keyFile, nullptr},
                                      {"replace", nullptr, &Invocation::bReplace}};

// The initialisers are positional, in the order Command declares its members; two of the closing
// strings swapped would still compile. {} is an empty span, for a command with no options of its
// own. Only help has a null pRun, so test it before calling through a row. The usage texts promise
// answers and exit statuses that the run functions have to keep to, so change both together.
const Command kCommands[] = {
    {"add-key", Operands::kNone, true, kAddKeyOptions, RunAddKey,
     "add-key [--key-file=FILE] [--replace]", "hand the driver a key from FILE or stdin",
     "Usage: kirvo add-key [--key-file=FILE] [--replace]\n"
     "Hands the driver a key with AddEncryptionKey. The key is read from FILE, or from\n"
     "standard input: a terminal is asked for one line without echo; a pipe gives all\n"
     "its bytes. One final line break is dropped. A key is never taken from the command\n"
     "line. Answers \"key added\", or \"key replaced\" when the driver had one.\n"
     "While torbixd holds a key, it is replaced only with --replace, and the folders\n"
     "covered with it then lock until it is added again; without --replace kirvo says\n"
     "so before it asks for the key, sends nothing and exits 1.\n"},
    {"del-key",
     Operands::kNone,
     false,
     {},
     RunDelKey,
     "del-key",
     "delete the key",
     "Usage: kirvo del-key\n"
     "Deletes the key with DelKey. Answers \"key deleted\", or \"no key was loaded\"\n"
     "(exit status 0 too, as delete-all-keys with no key).\n"},
    {"delete-all-keys",
     Operands::kNone,
     false,
     {},
     RunDeleteAllKeys,
     "delete-all-keys",
     "delete every key",
     "Usage: kirvo delete-all-keys\n"
     "Deletes every key with DeleteAllKeys. Answers \"all keys deleted\".\n"},
    {"cover", Operands::kPath, false, kCoverOptions, RunCover, "cover PATH [--tags-file=FILE]",
     "cover the folder, FILE's bytes its user blob",
     "Usage: kirvo cover PATH [--tags-file=FILE]\n"
     "Covers the folder with CoverFolder (a time stamp as its user blob), or with\n"
     "CoverFolderWithTags and FILE's bytes as the user blob: at most 65535, from a\n"
     "regular file, a pipe, or standard input for \"-\". Answers \"PATH: covered\".\n"},
    {"uncover",
     Operands::kPath,
     false,
     {},
     RunUncover,
     "uncover PATH",
     "take the folder's own cover off",
     "Usage: kirvo uncover PATH\n"
     "Takes the folder's own cover off with UnCoverFolder; the folder need not exist\n"
     "any more. Answers \"PATH: uncovered\".\n"},
    {"status",
     Operands::kPath,
     false,
     {},
     RunStatus,
     "status PATH",
     "how the folder stands; the exit status too",
     "Usage: kirvo status PATH\n"
     "Asks how the folder stands with AccessTest. Answers and exit status:\n"
     "  PATH: covered, key loaded      0\n"
     "  PATH: covered, key not loaded  3\n"
     "  PATH: not covered              4\n"
     "  PATH: being converted          5 (a cover or uncover of it is under way)\n"
     "and 1 with the reason on standard error when the driver cannot tell.\n"},
    {"demo", Operands::kNone, false, kDemoOptions, RunDemo, kDemoSynopsis, kDemoSummary,
     kDemoUsage},
    {"bind", Operands::kNone, true, kBindOptions, RunBind,
     "bind [--tang=URL]... [--tpm2[=PCRS]] [--threshold=N] [--name=NAME]",
     "bind the key with Clevis to Tang servers, the TPM",
     "Usage: kirvo bind [--tang=URL [--adv=FILE]]... [--trust] [--tpm2[=PCRS]]\n"
     "                  [--threshold=N] [--name=NAME] [--key-file=FILE] [--replace]\n"
     "Reads the key as add-key does (FILE, or standard input; never the command line),\n"
     "refuses it where torbixd says it opens none of the covered folders, and stores it\n"
     "encrypted by clevis as the binding NAME (\"default\" unless given) in the bindings\n"
     "directory: /etc/kirvo/bindings, or KIRVO_BINDINGS_DIR. Each --tang is a Tang server;\n"
     "its keys are trusted from --adv FILE (its advertisement, one --adv for each --tang,\n"
     "in order) or, with --trust, as it serves them now. --tpm2 seals to the TPM, to the\n"
     "PCRs given (\"0,7\"). More than one pin, or --threshold, makes a Shamir sharing\n"
     "that needs N of the pins (1 unless given). A binding of that name is replaced only\n"
     "with --replace. Answers \"NAME: bound to PINS\".\n"},
    {"unlock",
     Operands::kNames,
     false,
     {},
     RunUnlock,
     "unlock [NAME]...",
     "hand the driver each binding's key",
     "Usage: kirvo unlock [NAME]...\n"
     "Decrypts each binding named, or every binding, with clevis and hands its key to the\n"
     "driver with AddEncryptionKey; a key already loaded is left as it is, and another\n"
     "key loaded is never replaced. Answers \"NAME: unlocked (ANSWER)\" for each, or\n"
     "says for each that did not unlock why: the Tang servers that could not be reached\n"
     "and the shares left, the TPM, a damaged binding. Exit status 0 when every binding\n"
     "unlocked (or there is none), 1 when one did not, 2 for a NAME no binding can have.\n"},
    {"bindings",
     Operands::kNone,
     false,
     {},
     RunBindings,
     "bindings",
     "the bindings, with their pins and threshold",
     "Usage: kirvo bindings\n"
     "Lists the bindings, one a line: \"NAME: N of PIN, PIN...\", or why one is damaged.\n"},
    {"unbind",
     Operands::kName,
     false,
     {},
     RunUnbind,
     "unbind NAME",
     "remove the binding",
     "Usage: kirvo unbind NAME\n"
     "Removes the binding NAME from the bindings directory. Answers \"NAME: unbound\".\n"},
    {"help",
     Operands::kCommandName,
     false,
     {},
     nullptr,
     "help [COMMAND]",
     "this text, or one command's",
     "Usage: kirvo help [COMMAND]\nThe usage of kirvo, or of one command.\n"},
};

} // namespace

// The array converts to a span that carries its length, so a new row needs no count updated.
// Nothing is copied, and the rows come in the order written above.
std::span<const Command> Commands() {
    return kCommands;
}

// Walks the rows and stops at the first match, so a second row with the same name would never be
// found.
const Command* FindCommand(std::string_view svName) {
    for (const Command& command : kCommands) {
        // The whole text is compared, case included: "add" does not find "add-key", nor "Bind"
        // find "bind".
        if (svName == command.pszName) {
            return &command;
        }
    }
    // An unknown or empty name ends here, so check for nullptr before using the row.
    return nullptr;
}

} // namespace kirvo_cli
