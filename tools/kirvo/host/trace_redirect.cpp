/*
 * Swaps descriptor 1 for a scratch file while a TraceCapture lives, then swaps it back and returns
 * the bytes that collected there. Each swap is preceded by a flush of stdout, since text still
 * buffered would land wherever the descriptor points later. The two descriptor fields carry the
 * state: -1 means nothing to restore or nothing to read, which lets the destructor call Finish
 * again without effect.
 */
#include "trace_redirect.h"

#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kirvo_cli {
namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

#if defined(_WIN32)
// The library shares this program's C runtime, so its printf follows descriptor 1 too.
int SaveStdout() {
    return ::_dup(kStdout);
}
void PointStdoutAt(int nFile) {
    ::_dup2(nFile, kStdout);
}
void CloseFile(int nFile) {
    ::_close(nFile);
}
// A temporary file that is deleted when closed.
int OpenScratch() {
    wchar_t szFolder[MAX_PATH + 1];
    wchar_t szFile[MAX_PATH + 1];
    const DWORD nUnits = ::GetTempPathW(MAX_PATH + 1, szFolder);
    // The number 0 makes GetTempFileNameW create the file itself, so the open below needs no
    // create flag.
    if (nUnits == 0 || nUnits > MAX_PATH || ::GetTempFileNameW(szFolder, L"krv", 0, szFile) == 0) {
        return -1;
    }
    return ::_wopen(szFile, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT);
}
int ReadSome(int nFile, char* pBytes, unsigned nBytes) {
    return ::_read(nFile, pBytes, nBytes);
}
void Rewind(int nFile) {
    ::_lseeki64(nFile, 0, SEEK_SET);
}
#else
int SaveStdout() {
    // The copy gets the lowest free number from 3 up, so it cannot take a standard descriptor that
    // happens to be closed.
    return ::fcntl(kStdout, F_DUPFD_CLOEXEC, 3);
}
void PointStdoutAt(int nFile) {
    ::dup2(nFile, kStdout);
}
void CloseFile(int nFile) {
    ::close(nFile);
}
int OpenScratch() {
    return ::memfd_create("kirvo-trace", MFD_CLOEXEC);
}
int ReadSome(int nFile, char* pBytes, unsigned nBytes) {
    return static_cast<int>(::read(nFile, pBytes, nBytes));
}
void Rewind(int nFile) {
    ::lseek(nFile, 0, SEEK_SET);
}
#endif

} // namespace

TraceCapture::TraceCapture() {
    std::fflush(stdout);
    m_nScratch = OpenScratch();
    // Without a scratch file this stays -1 on purpose, which leads into the fallback below.
    m_nSavedStdout = m_nScratch >= 0 ? SaveStdout() : -1;
    if (m_nSavedStdout < 0) {
        // Nowhere to put it: the trace goes to standard error rather than into the answer.
        m_nSavedStdout = SaveStdout();
        if (m_nSavedStdout >= 0) {
            PointStdoutAt(kStderr);
        }
        return;
    }
    PointStdoutAt(m_nScratch);
}

TraceCapture::~TraceCapture() {
    Finish();
}

std::string TraceCapture::Finish() {
    std::string sTrace;
    if (m_nSavedStdout >= 0) {
        std::fflush(stdout);
        PointStdoutAt(m_nSavedStdout);
        CloseFile(m_nSavedStdout);
        m_nSavedStdout = -1;
    }
    if (m_nScratch >= 0) {
        // The duplicated descriptor shares its file offset with the scratch file, so after the
        // trace is written the offset stands at its end and a read would give nothing.
        Rewind(m_nScratch);
        char chunk[4096];
        for (int nRead; (nRead = ReadSome(m_nScratch, chunk, sizeof chunk)) > 0;) {
            sTrace.append(chunk, static_cast<std::size_t>(nRead));
        }
        CloseFile(m_nScratch);
        m_nScratch = -1;
    }
    return sTrace;
}

} // namespace kirvo_cli
