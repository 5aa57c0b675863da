// kirvo's commands, one row each: the name, the operands, the option of its own, the
// function that runs it, and its lines of help. The parser, the usage text and the
// dispatch all read this table.
#pragma once

#include "commands/invocation.h"
#include "commands/report.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kirvo_cli {

enum class Operands {
    kNone,
    kPath,        // exactly one PATH, valid UTF-8
    kCommandName, // help: at most one COMMAND
};

struct Command {
    const char* pszName;
    Operands operands;
    bool bSecret;          // what it is given may be a key typed in the wrong place: never repeated
    const char* pszOption; // its own long option, or nullptr
    std::optional<std::string> Invocation::*pOptionValue; // where that option's value goes
    Report (*pRun)(const Invocation&); // nullptr for help, which the parser answers
    const char* pszSynopsis;           // "cover PATH [--tags-file=FILE]"
    const char* pszSummary;            // its line in the usage, after the synopsis
    const char* pszUsage;              // kirvo help NAME
};

std::span<const Command> Commands();
const Command* FindCommand(std::string_view svName);

} // namespace kirvo_cli
