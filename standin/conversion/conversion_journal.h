// The record of a running conversion, in the state directory, one file per folder:
// "<volume>-<inode of the folder, 16 hex digits>.conversion". Written whole before each
// step (a temporary file, flushed, renamed over, the directory flushed), so that after a
// crash it holds one step or the next, never a mixture:
//
//   torbixd-conversion 2
//   volume Volume{6b1f0c2e-3d4a-4e5b-9c6d-7e8f9a0b1c2d}
//   engine fscrypt
//   operation cover
//   client 1000
//   folder /home/a%20b
//   sibling .torbixd-conversion-00000000000004d2
//   old 1234
//   new 5678
//   step copying
//   end 1f2e3d4c
//
// The engine is the back end whose conversion it is, and the only one that recovers it.
// "old" is the folder's own entry on the volume (beneath a view mounted over it), which
// names the file and the sibling: no two folders share them. The folder is %XX-escaped as
// in the covers file; "new" is 0 until the copy's folder is made; "end" carries the CRC-32
// of every byte before it.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torbixd {

enum class Operation { Cover, Uncover };

enum class Step {
    Begin,    // about to make the sibling folder
    Copying,  // the sibling "new" exists, closed, and is filled, checked, swapped in and the
              // old tree checked again; until the step after, a swap made is undone
    Verified, // the old tree was found unchanged after the swap: the copy is opened
    Swapped,  // the copy is in place and open; the old tree, under the sibling's name, goes
    Undoing,  // the swap is being undone: the old tree goes back under the name
};

struct Journal {
    std::string sVolume;
    std::string sEngine;
    Operation operation = Operation::Cover;
    std::uint32_t nClient = 0; // the uid that asked: its kept journals are its own to bear
    std::string sFolder;       // below the volume's root, "/a/b"
    std::string sSibling;
    std::uint64_t nOld = 0;
    std::uint64_t nNew = 0;
    Step step = Step::Begin;

    bool operator==(const Journal&) const = default;
};

// The hidden sibling's name: fixed, from the folder's inode, so it never runs past a
// name's length limit and two folders of one parent never share it.
std::string SiblingName(std::uint64_t nFolderIno);
bool IsSiblingName(std::string_view svName);

std::string JournalFileName(const Journal& journal);
std::string FormatJournal(const Journal& journal);
// The journal, or why the text is not one, with its line number.
MessageResult<Journal> ParseJournal(std::string_view svText);

// An error text when a step fails.
MessageResult<void> WriteJournal(int nStateDir, const Journal& journal);
MessageResult<void> RemoveJournal(int nStateDir, const Journal& journal);

// How many journals of nClient the directory holds, those of running conversions and those
// kept; one that does not parse counts as root's.
std::size_t CountJournals(int nStateDir, std::uint32_t nClient);
bool JournalExists(int nStateDir, const Journal& journal);

// Every journal file in the directory, by name: the journal or why it does not parse.
// Leftover temporary files are removed.
std::vector<std::pair<std::string, MessageResult<Journal>>> ListJournals(int nStateDir);

} // namespace torbixd
