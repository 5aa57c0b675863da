#include "command_table.h"

#include "commands/commands.h"
#include "demo/demo.h"

namespace kirvo_cli {
namespace {

const CommandOption kAddKeyOptions[] = {{"key-file", &Invocation::keyFile, nullptr},
                                        {"replace", nullptr, &Invocation::bReplace}};
const CommandOption kCoverOptions[] = {{"tags-file", &Invocation::tagsFile, nullptr}};
const CommandOption kDemoOptions[] = {{"torbixd", &Invocation::torbixd, nullptr}};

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

std::span<const Command> Commands() {
    return kCommands;
}

const Command* FindCommand(std::string_view svName) {
    for (const Command& command : kCommands) {
        if (svName == command.pszName) {
            return &command;
        }
    }
    return nullptr;
}

} // namespace kirvo_cli
