#include "base/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace torbixd {
namespace {

using Clock = std::chrono::steady_clock;

// Room for a few hundred lines: enough for any burst a turn of the loop makes, small
// enough that a reader who stopped costs nothing.
constexpr std::size_t kQueueBytes = 64 * 1024;
// A line fits one atomic write to a pipe; a longer one is cut and says so.
constexpr std::size_t kLineBytes = PIPE_BUF;
// Per peer: this many refusal lines in each window, then a count.
constexpr int kRefusalLines = 5;
constexpr auto kRefusalWindow = std::chrono::seconds(10);

struct RefusalWindow {
    Clock::time_point start;
    int nLogged = 0;
    unsigned long nUnlogged = 0;
};

struct LogState {
    int nFd = STDERR_FILENO;
    bool bSocket = false;  // send with MSG_DONTWAIT, the descriptor's flags stay as they are
    bool bJournal = false; // lines carry "<N>"
    bool bFile = false;    // lines carry the time, which nothing else adds to a file
    bool bBatch = false;
    std::string sQueue;
    unsigned long nDropped = 0;
    bool bInRequest = false;
    std::vector<std::pair<Priority, std::string>> requestLines; // of the request in hand
    std::map<uid_t, RefusalWindow> refusals;
};

LogState& State() {
    static LogState state;
    return state;
}

char HexDigit(unsigned n) {
    return "0123456789abcdef"[n & 0xF];
}

// The length of the UTF-8 sequence at the start, 0 when it is not one, or a C1 control.
std::size_t PrintableSequence(std::string_view svText) {
    const auto b0 = static_cast<unsigned char>(svText[0]);
    std::size_t nLength = 0;
    unsigned nMin = 0;
    unsigned nCode = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        nLength = 2, nMin = 0x80, nCode = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        nLength = 3, nMin = 0x800, nCode = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        nLength = 4, nMin = 0x10000, nCode = b0 & 0x07;
    } else {
        return 0;
    }
    if (svText.size() < nLength) {
        return 0;
    }
    for (std::size_t i = 1; i < nLength; ++i) {
        const auto b = static_cast<unsigned char>(svText[i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        nCode = (nCode << 6) | (b & 0x3F);
    }
    const bool bValid = nCode >= nMin && nCode <= 0x10FFFF && (nCode < 0xD800 || nCode > 0xDFFF);
    return bValid && (nCode < 0x80 || nCode > 0x9F) ? nLength : 0;
}

// Up to kLineBytes, whole lines only, in one write each, until standard error is full.
void Drain() {
    LogState& state = State();
    while (!state.sQueue.empty()) {
        std::size_t nChunk = 0;
        while (nChunk < state.sQueue.size()) {
            // Every queued line ends in a line feed.
            const std::size_t nEnd = state.sQueue.find('\n', nChunk) + 1;
            if (nEnd > kLineBytes && nChunk > 0) {
                break;
            }
            nChunk = nEnd;
        }
        const ssize_t nWritten = state.bSocket ? ::send(state.nFd, state.sQueue.data(), nChunk,
                                                        MSG_DONTWAIT | MSG_NOSIGNAL)
                                               : ::write(state.nFd, state.sQueue.data(), nChunk);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Nobody can read the log any more: what waits is lost, and counted.
                state.nDropped += static_cast<unsigned long>(
                    std::count(state.sQueue.begin(), state.sQueue.end(), '\n'));
                state.sQueue.clear();
            }
            return;
        }
        state.sQueue.erase(0, static_cast<std::size_t>(nWritten));
        if (state.sQueue.empty() && state.nDropped > 0) {
            const unsigned long nDropped = state.nDropped;
            state.nDropped = 0;
            LogAt(Priority::Warning, nDropped,
                  " log lines were dropped: standard error did not take them in time");
        }
    }
}

void Enqueue(Priority priority, std::string_view svLine) {
    LogState& state = State();
    std::string sText;
    if (state.bJournal) {
        sText = "<" + std::to_string(static_cast<int>(priority)) + ">";
    } else if (state.bFile) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        char szTime[40];
        if (::localtime_r(&now, &local) != nullptr &&
            std::strftime(szTime, sizeof szTime, "%Y-%m-%dT%H:%M:%S%z ", &local) > 0) {
            sText = szTime;
        }
    }
    sText += "torbixd: ";
    sText += svLine;
    if (sText.size() + 1 > kLineBytes) {
        const std::string sCut = "... (cut)";
        // At a character's first byte: the escaped text is UTF-8, and stays so when cut.
        std::size_t nKeep = kLineBytes - 1 - sCut.size();
        while (nKeep > 0 && (static_cast<unsigned char>(sText[nKeep]) & 0xC0) == 0x80) {
            --nKeep;
        }
        sText.resize(nKeep);
        sText += sCut;
    }
    sText += '\n';
    if (state.sQueue.size() + sText.size() > kQueueBytes) {
        ++state.nDropped;
        return;
    }
    state.sQueue += sText;
    if (!state.bBatch) {
        Drain();
    }
}

} // namespace

std::string EscapeForLog(std::string_view svText) {
    std::string sOut;
    for (std::size_t i = 0; i < svText.size();) {
        const auto b = static_cast<unsigned char>(svText[i]);
        if (b >= 0x20 && b < 0x7F) {
            sOut += svText[i++];
            continue;
        }
        const std::size_t nLength = b >= 0x80 ? PrintableSequence(svText.substr(i)) : 0;
        if (nLength > 0) {
            sOut.append(svText.substr(i, nLength));
            i += nLength;
            continue;
        }
        sOut += "\\x";
        sOut += HexDigit(b >> 4);
        sOut += HexDigit(b);
        ++i;
    }
    return sOut;
}

void OpenLog() {
    LogState& state = State();
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) {
        return;
    }
    if (const char* pszStream = std::getenv("JOURNAL_STREAM"); pszStream != nullptr) {
        unsigned long long nDevice = 0;
        unsigned long long nInode = 0;
        char cEnd = 0;
        state.bJournal = std::sscanf(pszStream, "%llu:%llu%c", &nDevice, &nInode, &cEnd) == 2 &&
                         nDevice == status.st_dev && nInode == status.st_ino;
    }
    if (S_ISSOCK(status.st_mode)) {
        state.bSocket = true;
    } else if (S_ISREG(status.st_mode)) {
        state.bFile = true;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A description of our own, so that other holders of the pipe or terminal never
        // find it non-blocking.
        const int nFd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (nFd >= 0) {
            state.nFd = nFd;
        } else {
            ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
        }
    }
}

void LogLine(Priority priority, std::string_view svLine) {
    LogState& state = State();
    const std::string sLine = EscapeForLog(svLine);
    if (state.bInRequest) {
        state.requestLines.emplace_back(priority, sLine);
        return;
    }
    Enqueue(priority, sLine);
}

void BeginRequest() {
    State().bInRequest = true;
}

void EndRequest(uid_t nPeer, bool bRefused) {
    LogState& state = State();
    state.bInRequest = false;
    std::vector<std::pair<Priority, std::string>> lines;
    lines.swap(state.requestLines);
    if (lines.empty()) {
        return;
    }
    if (bRefused) {
        RefusalWindow& window = state.refusals[nPeer];
        const auto now = Clock::now();
        if (now - window.start >= kRefusalWindow) {
            if (window.nUnlogged > 0) {
                LogAt(Priority::Warning, "uid ", nPeer, ": ", window.nUnlogged,
                      " more refusals were not logged");
            }
            window = RefusalWindow{now, 0, 0};
        }
        if (window.nLogged >= kRefusalLines) {
            ++window.nUnlogged;
            return;
        }
        ++window.nLogged;
    }
    for (const auto& [priority, sLine] : lines) {
        // A refusal is at least a warning; lower numbers are graver.
        Enqueue(bRefused ? std::min(priority, Priority::Warning) : priority, sLine);
    }
}

void ReportUnloggedRefusals() {
    LogState& state = State();
    const auto now = Clock::now();
    for (auto next = state.refusals.begin(); next != state.refusals.end();) {
        const auto& [nPeer, window] = *next;
        if (now - window.start < kRefusalWindow) {
            ++next;
            continue;
        }
        if (window.nUnlogged > 0) {
            LogAt(Priority::Warning, "uid ", nPeer, ": ", window.nUnlogged,
                  " more refusals were not logged");
        }
        next = state.refusals.erase(next);
    }
}

void FlushLog() {
    Drain();
}

bool LogWaiting() {
    return !State().sQueue.empty();
}

LogBatch::LogBatch() {
    State().bBatch = true;
}

LogBatch::~LogBatch() {
    State().bBatch = false;
    Drain();
}

} // namespace torbixd
