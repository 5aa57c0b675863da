// Windows gives the arguments as UTF-16; the host works in UTF-8, as on Linux.
#include "cli/command_line.h"
#include "host/utf8_windows.h"

#include <cstdio>

int wmain(int nArgs, wchar_t** ppArgs) {
    std::vector<std::string> arguments;
    for (int i = 1; i < nArgs; ++i) {
        auto sArg = kirvo_cli::ToUtf8(ppArgs[i]);
        if (!sArg) {
            std::fprintf(stderr, "kirvo: argument %d is not valid UTF-16\n", i);
            return 2;
        }
        arguments.push_back(std::move(*sArg));
    }
    return kirvo_cli::RunCommandLine(arguments);
}
