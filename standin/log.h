// torbixd's log: one line per event on standard error. Never given key bytes. Each line
// is written whole by one write, alone or with the other lines of a LogBatch.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

namespace torbixd {

void LogLine(const std::string& sLine);

// While one lives, lines are gathered and written together when it ends: one write for
// a turn of the event loop instead of one per request. One at a time, on one thread.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

private:
    std::string m_sHeld;
};

// Writes what the batch holds now. Called before a reply or a hang-up leaves, so that a
// peer who sees the effect finds its log line already written.
void FlushLog();

// Texts and numbers, appended without a stream.
template <typename Part> void AppendPart(std::string& sLine, const Part& part) {
    if constexpr (std::is_arithmetic_v<Part>) {
        char szNumber[24];
        const auto result = std::to_chars(szNumber, szNumber + sizeof szNumber, part);
        sLine.append(szNumber, result.ptr);
    } else {
        sLine.append(std::string_view(part));
    }
}

template <typename... Parts> void Log(const Parts&... parts) {
    std::string sLine;
    (AppendPart(sLine, parts), ...);
    LogLine(sLine);
}

} // namespace torbixd
