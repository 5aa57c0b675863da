/*
 * Turns the command line into Options, a request for help or version, or a message saying what is
 * wrong. getopt_long walks the arguments one at a time; the loop first deals with its error codes
 * and the two requests, which return at once, and then stores the value of each remaining option.
 * Nothing is printed here, so the caller decides where messages go and how the process exits.
 */
#include "service/options.h"

#include "protocol/device_directory.h"
#include "protocol/wire.h"

#include <getopt.h>
#include <string_view>

namespace torbixd {

// The first literal is made a std::string so that each + joins onto a string; two bare char
// pointers cannot be added. The state directory and the option names are written out in the text,
// so a change to kDefaultStateDirectory or kOptions must be repeated here.
std::string Usage() {
    return std::string("Usage: torbixd [--device-dir=DIR] [--state-dir=DIR] [--group=NAME] "
                       "[--volume=PATH]...\n"
                       "               [--backend=auto|fscrypt|gocryptfs|records]\n"
                       "\n"
                       "Serves the control device ") +
           kirvo::kControlDeviceName +
           " and one device per attached volume as Unix sockets\n"
           "in the device directory, until SIGTERM or SIGINT.\n"
           "\n"
           "  --device-dir DIR  the device directory (default: $" +
           kirvo::platform::kDeviceDirectoryVariable + ", else " +
           kirvo::platform::kDefaultDeviceDirectory + ")\n" +
           "  --state-dir DIR   where the covers of each volume are kept (default: "
           "/var/lib/torbixd)\n"
           "  --group NAME      also let members of this group connect; sockets become mode 0660\n"
           "  --volume PATH     attach to the volume holding PATH; repeatable (default: every "
           "mount\n"
           "                    that can hold users' folders: block-device, network and tmpfs "
           "ones)\n"
           "  --backend KIND    fscrypt: encrypt with the kernel, refusing a volume that cannot;\n"
           "                    gocryptfs: encrypt with gocryptfs views over the folders;\n"
           "                    records: covers as names only, nothing encrypted;\n"
           "                    auto: fscrypt where the filesystem can encrypt, else gocryptfs\n"
           "                    where it and /dev/fuse are there (default)\n"
           "  -h, --help        show this text\n"
           "  --version         show torbixd's version\n"
           "\n"
           "See torbixd(8).\n";
}

MessageResult<Invocation> ParseOptions(int nArgs, char* const* ppArgs,
                                       std::string sDefaultDeviceDirectory) {
    // Numbering from 256 keeps these codes clear of the character codes getopt_long also returns:
    // 'h', ':' and '?'.
    enum : int { kDeviceDir = 256, kStateDir, kGroup, kVolume, kBackend, kVersion };
    static constexpr option kOptions[] = {
        {"device-dir", required_argument, nullptr, kDeviceDir},
        {"state-dir", required_argument, nullptr, kStateDir},
        {"group", required_argument, nullptr, kGroup},
        {"volume", required_argument, nullptr, kVolume},
        {"backend", required_argument, nullptr, kBackend},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    options.sDeviceDirectory = std::move(sDefaultDeviceDirectory);
    // Keeps getopt from writing its own messages to stderr; errors are returned as text instead.
    opterr = 0;
    // In GNU getopt, 0 rather than 1 resets the scan fully, so a second call in the same process
    // starts afresh. The scan state is global, so calls must not overlap.
    optind = 0;
    int nOption;
    // The leading colon in ":h" makes a missing value come back as ':' instead of '?', which lets
    // the two errors have different messages.
    while ((nOption = ::getopt_long(nArgs, ppArgs, ":h", kOptions, nullptr)) != -1) {
        // optind has already moved past the argument just read, so the one before it is looked at.
        // Cutting at '=' turns "--colour=red" into "--colour" for the message.
        const std::string_view svWritten = ppArgs[optind - 1];
        const std::string sName(svWritten.substr(0, svWritten.find('=')));
        if (nOption == ':') {
            return Unexpected("option '" + sName + "' needs a value");
        }
        if (nOption == '?') {
            // optopt holds the character of an unknown short option, which may sit inside a group
            // such as -xh, and is 0 for an unknown long one, which is named from the argument
            // itself.
            return Unexpected(optopt != 0 ? std::string("unknown option '-") +
                                                static_cast<char>(optopt) + "'"
                                          : "unknown option '" + sName + "'");
        }
        // Arguments after this one are not looked at: "--help --bogus" shows the help, while
        // "--bogus --help" is an error.
        if (nOption == 'h') {
            return ShowHelp{};
        }
        if (nOption == kVersion) {
            return ShowVersion{};
        }
        const std::string sValue = optarg;
        // getopt_long accepts "--group=" as having a value, an empty one, so that case is refused
        // here.
        if (sValue.empty()) {
            return Unexpected("option '" + sName + "' needs a value");
        }
        switch (nOption) {
        case kDeviceDir:
            options.sDeviceDirectory = sValue;
            break;
        case kStateDir:
            options.sStateDirectory = sValue;
            break;
        case kGroup:
            options.group = sValue;
            break;
        case kVolume:
            // Repeats add up here, in the order given; for the other options the last one wins.
            options.volumes.push_back(sValue);
            break;
        // Only kBackend reaches the default, so a new option that takes a value needs its own case
        // above.
        default:
            if (sValue == "auto") {
                options.backend = BackendChoice::Auto;
            } else if (sValue == "fscrypt") {
                options.backend = BackendChoice::Fscrypt;
            } else if (sValue == "gocryptfs") {
                options.backend = BackendChoice::Gocryptfs;
            } else if (sValue == "records") {
                options.backend = BackendChoice::Records;
            } else {
                return Unexpected("--backend takes auto, fscrypt, gocryptfs or records, not " +
                                  sValue);
            }
        }
    }
    // GNU getopt_long moves plain arguments behind the options, so whatever is left from optind on
    // is not an option.
    if (optind < nArgs) {
        return Unexpected("unexpected argument '" + std::string(ppArgs[optind]) + "'");
    }
    return options;
}

} // namespace torbixd
