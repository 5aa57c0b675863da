#include "log.h"

#include <unistd.h>

namespace torbixd {

void LogLine(const std::string& sLine) {
    // One write per line, so lines from torbixd and its neighbours on the same stream
    // never mix.
    const std::string sText = "torbixd: " + sLine + "\n";
    std::size_t nDone = 0;
    while (nDone < sText.size()) {
        const ssize_t nWritten = ::write(STDERR_FILENO, sText.data() + nDone, sText.size() - nDone);
        if (nWritten <= 0) {
            return;
        }
        nDone += static_cast<std::size_t>(nWritten);
    }
}

} // namespace torbixd
