// What the command line asks for, once parsed: the command's operand and options, and the
// options every command takes.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
    std::vector<std::string> names;          // unlock: the bindings; unbind: the one
    std::vector<std::string> tang;           // bind: the Tang servers' URLs
    std::vector<std::string> advertisements; // bind: their advertisements' files, in order
    bool bTpm2 = false;                      // bind: the TPM too
    std::optional<std::string> tpm2Pcrs;     // bind: the PCRs it seals to
    std::optional<std::string> threshold;    // bind: how many pins must answer
    std::optional<std::string> name;         // bind: the binding's name
    bool bTrust = false;                     // bind: Tang's advertisements trusted as served
};

} // namespace kirvo_cli
