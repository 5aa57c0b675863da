// What the command line asks for, once parsed: the command's operand and options, and the
// options every command takes.
#pragma once

#include <optional>
#include <string>

namespace kirvo_cli {

struct Invocation {
    std::string sCommand;
    bool bTrace = false;
    bool bJson = false;
    std::optional<std::string> library;
    std::optional<std::string> path;
    std::optional<std::string> keyFile;
    bool bReplace = false; // add-key: a loaded key may be replaced
    std::optional<std::string> tagsFile;
    std::optional<std::string> torbixd;
};

} // namespace kirvo_cli
