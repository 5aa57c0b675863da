// torbixd's log: one line per event on standard error. Never given key bytes.
#pragma once

#include <sstream>
#include <string>

namespace torbixd {

void LogLine(const std::string& sLine);

template <typename... Parts> void Log(const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    LogLine(line.str());
}

} // namespace torbixd
