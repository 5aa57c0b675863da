// torbixd's command line.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace torbixd {

inline constexpr const char* kDefaultStateDirectory = "/var/lib/torbixd";

struct Options {
    std::string sDeviceDirectory;
    std::string sStateDirectory = kDefaultStateDirectory;
    std::optional<std::string> group;
    std::vector<std::string> volumes;
};

struct ShowHelp {};

// The options, a request for the usage text, or what is wrong with the command line.
std::variant<Options, ShowHelp, std::string> ParseOptions(int nArgs, const char* const* ppArgs,
                                                          std::string sDefaultDeviceDirectory);

extern const char* const kUsage;

} // namespace torbixd
