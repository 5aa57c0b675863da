// kirvo.exe run as its own process, as a user runs it: standard input from given bytes,
// both outputs to files, whose bytes come back as the program wrote them.
#pragma once

#include <string>

namespace kirvo::test {

struct KirvoRun {
    unsigned long nExit;
    std::string sOut;
    std::string sErr;
};

// The kirvo.exe beside this test program, with the arguments as a command line.
KirvoRun RunKirvo(const std::wstring& arguments, const std::string& sStdin);

} // namespace kirvo::test
