// torbixd's log: one line per event on standard error. Never given key bytes, and never
// waited on: lines queue in a bounded buffer and go out as fast as standard error takes
// them without blocking; lines that find the queue full are counted, and the count is
// logged once there is room. Every byte that is not printable text is escaped, so client
// text can neither forge a line nor reach a terminal raw. Each line is written whole by
// one write; on the journal's stream each carries its priority ("<3>" and so on), in a
// file (the init script's log) its local time.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>

namespace torbixd {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// Looks at standard error once: makes writing to it non-blocking for this process alone
// and notices whether it is the journal's stream or a file.
void OpenLog();

void LogLine(Priority priority, std::string_view svLine);

// While one lives, lines are gathered and written together: one write for a turn of the
// event loop instead of one per request. One at a time, on one thread.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

// Writes what the queue holds, as far as standard error takes it now. Called before a
// reply or a hang-up leaves, so that a peer who sees the effect finds its log line
// already written whenever the reader keeps up.
void FlushLog();
// Lines are waiting for standard error to take them.
bool LogWaiting();

// The lines of one request are held until its outcome is known: those of a refused
// request are warnings, and a peer refused again and again gets a few lines each
// ten seconds and then a count, not a line per refusal.
void BeginRequest();
void EndRequest(uid_t nPeer, bool bRefused);
// Logs the count of each peer whose ten seconds are over and whose refusals went
// unlogged, and forgets peers whose ten seconds are over. Called now and then.
void ReportUnloggedRefusals();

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

template <typename... Parts> void LogAt(Priority priority, const Parts&... parts) {
    std::string sLine;
    (AppendPart(sLine, parts), ...);
    LogLine(priority, sLine);
}

template <typename... Parts> void Log(const Parts&... parts) {
    LogAt(Priority::Info, parts...);
}

template <typename... Parts> void LogError(const Parts&... parts) {
    LogAt(Priority::Error, parts...);
}

// The text as it may appear in a line: control bytes, DEL, C1 controls and bytes that
// are not UTF-8 become \xHH.
std::string EscapeForLog(std::string_view svText);

} // namespace torbixd
