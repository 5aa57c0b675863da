/*
 * Turns the argument list into Options in one pass from left to right, and stops at the first help
 * request or mistake. Values are kept as given: whether a path or group exists is not looked at
 * here.
 */
#include "options.h"

#include <string_view>

namespace torbixd {

// The text is kept in step with ParseOptions by hand, and it repeats the value of
// kDefaultStateDirectory.
const char* const kUsage =
    "usage: torbixd [--device-dir DIR] [--state-dir DIR] [--group NAME] [--volume PATH]...\n"
    "               [--backend auto|fscrypt|records]\n"
    "\n"
    "Serves the control device TORBIX and one device per attached volume as Unix sockets\n"
    "in the device directory, until SIGTERM or SIGINT.\n"
    "\n"
    "  --device-dir DIR  the device directory (default: $KIRVO_DEVICE_DIR, else /run/kirvo)\n"
    "  --state-dir DIR   where the covers of each volume are kept (default: /var/lib/torbixd)\n"
    "  --group NAME      also let members of this group connect; sockets become mode 0660\n"
    "  --volume PATH     attach to the volume holding PATH; repeatable (default: every mount)\n"
    "  --backend KIND    fscrypt: encrypt with the kernel, refusing a volume that cannot;\n"
    "                    records: covers as names only, nothing encrypted;\n"
    "                    auto: fscrypt where the filesystem can encrypt (default)\n"
    "  --help            show this text\n";

std::variant<Options, ShowHelp, std::string> ParseOptions(int nArgs, const char* const* ppArgs,
                                                          std::string sDefaultDeviceDirectory) {
    Options options;
    options.sDeviceDirectory = std::move(sDefaultDeviceDirectory);
    for (int i = 1; i < nArgs; ++i) {
        const std::string_view svArg = ppArgs[i];
        if (svArg == "--help" || svArg == "-h") {
            return ShowHelp{};
        }
        // Names are checked before values, so an unknown last argument is reported as unknown and
        // not as lacking a value.
        if (svArg != "--device-dir" && svArg != "--state-dir" && svArg != "--group" &&
            svArg != "--volume" && svArg != "--backend") {
            return "unknown argument " + std::string(svArg);
        }
        // The count is tested first, because past the last argument there is no string to look
        // into.
        if (i + 1 == nArgs || *ppArgs[i + 1] == '\0') {
            return std::string(svArg) + " needs a value";
        }
        // This steps over the value, so it is never read as an option: "--volume --help" names a
        // volume "--help". A repeated option replaces its earlier value, except --volume, which
        // adds one.
        const std::string sValue = ppArgs[++i];
        if (svArg == "--device-dir") {
            options.sDeviceDirectory = sValue;
        } else if (svArg == "--state-dir") {
            options.sStateDirectory = sValue;
        } else if (svArg == "--backend") {
            if (sValue == "auto") {
                options.backend = BackendChoice::Auto;
            } else if (sValue == "fscrypt") {
                options.backend = BackendChoice::Fscrypt;
            } else if (sValue == "records") {
                options.backend = BackendChoice::Records;
            } else {
                return "--backend takes auto, fscrypt or records, not " + sValue;
            }
        } else if (svArg == "--group") {
            options.group = sValue;
        } else {
            // Only --volume is left here. An option added to the list of names above without a
            // branch of its own would end up as a volume.
            options.volumes.push_back(sValue);
        }
    }
    return options;
}

} // namespace torbixd
