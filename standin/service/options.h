// torbixd's command line.
#pragma once

#include "base/result.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace torbixd {

inline constexpr const char* kDefaultStateDirectory = "/var/lib/torbixd";

// Which back end serves the volumes: fscrypt where the filesystem can encrypt, else
// gocryptfs where it can be run (auto), or the one named for every volume.
enum class BackendChoice { Auto, Fscrypt, Gocryptfs, Records };

struct Options {
    std::string sDeviceDirectory;
    std::string sStateDirectory = kDefaultStateDirectory;
    std::optional<std::string> group;
    std::vector<std::string> volumes;
    BackendChoice backend = BackendChoice::Auto;
};

struct ShowHelp {};
struct ShowVersion {};
using Invocation = std::variant<Options, ShowHelp, ShowVersion>;

// The options (GNU style: --opt=VALUE or --opt VALUE, "--" ends them) or a request for the
// usage text or the version; else what is wrong with the command line.
MessageResult<Invocation> ParseOptions(int nArgs, char* const* ppArgs,
                                       std::string sDefaultDeviceDirectory);

// The --help text.
std::string Usage();

} // namespace torbixd
