// kirvo's commands, one row each: the name, the operands, the options of its own, the
// function that runs it, and its lines of help. The parser, the usage text and the
// dispatch all read this table.
#pragma once

#include "commands/invocation.h"
#include "commands/report.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kirvo_cli {

enum class Operands {
    kNone,
    kPath,        // exactly one PATH, valid UTF-8
    kCommandName, // help: at most one COMMAND
    kNames,       // unlock: any number of binding NAMEs
    kName,        // unbind: exactly one NAME
};

// A command's own long option: one that takes a value, a flag, a flag with an optional
// value (both set), or one that may be given again and again. A name means the same to
// every command that has it.
struct CommandOption {
    const char* pszName;
    std::optional<std::string> Invocation::*pValue; // where its value goes; nullptr for a flag
    bool Invocation::*pFlag;                        // the flag it sets; nullptr for a value
    std::vector<std::string> Invocation::*pValues = nullptr; // where each value goes
};

struct Command {
    const char* pszName;
    Operands operands;
    bool bSecret; // what it is given may be a key typed in the wrong place: never repeated
    std::span<const CommandOption> options; // its own long options
    Report (*pRun)(const Invocation&);      // nullptr for help, which the parser answers
    const char* pszSynopsis;                // "cover PATH [--tags-file=FILE]"
    const char* pszSummary;                 // its line in the usage, after the synopsis
    const char* pszUsage;                   // kirvo help NAME
};

std::span<const Command> Commands();
const Command* FindCommand(std::string_view svName);

} // namespace kirvo_cli
