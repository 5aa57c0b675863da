// The host's input as each platform reads it: files and standard input by descriptor,
// bytes as they are, and a terminal whose echo can be turned off.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kirvo_cli {

// A UTF-8 path as this platform names files.
std::filesystem::path NativePath(const std::string& sUtf8Path);

// A descriptor that reads the file's bytes as they are, or -1 with errno set.
int OpenForReading(const std::string& sUtf8Path);
void CloseFile(int nFile);

// What an open file is: a tags file may be a regular file or a pipe, nothing else.
enum class FileKind { kRegular, kPipe, kFolder, kOther };
FileKind KindOf(int nFile);

// Run first: a standard descriptor that is closed is held by the null device, so that no
// file opened later takes its number; standard output remembers that it was closed.
void HoldClosedStandardFiles();
bool StdoutIsOpen();

// True when a person types at standard input (a terminal or console).
bool StdinIsTerminal();
// Standard input's descriptor; unless it is a terminal, it gives its bytes as they are.
int StdinForReading();

// Bytes read, 0 at the end, -1 with errno set; an interrupted read is tried again.
std::ptrdiff_t ReadSome(int nFile, char* pBytes, std::size_t nBytes);

// Clears memory that held key material; the compiler may not drop it.
void Wipe(void* pBytes, std::size_t nBytes);

// Standard input's terminal echoes nothing while this lives and is put back however the
// read ends, and by a signal that ends kirvo (on Windows by Ctrl-C). One prompt at a
// time: the saved state is the process's, where the signal's handling reaches it.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

#ifndef _WIN32
// Puts the terminal back as an EchoOff found it, if one has turned its echo off; from
// any thread.
void RestoreTerminal();
#endif

} // namespace kirvo_cli
