/*
 * Keeps the on-disk record of a conversion as a short text file that is replaced as a whole at
 * each step. FormatJournal and ParseJournal are two halves of one format and must change together:
 * the same lines in the same order, closed by a checksum. WriteJournal puts the text under the
 * name from JournalFileName, and RemoveJournal, JournalExists and the next WriteJournal find it by
 * building that name again from the volume and the old inode. CountJournals and ListJournals
 * instead go through the directory by suffix and parse what they find. Nothing is held in memory
 * between calls; the state is in the directory behind nStateDir.
 */
#include "conversion/conversion_journal.h"

#include "base/crc32.h"
#include "base/name_escape.h"
#include "conversion/tree_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace torbixd {
namespace {

// Compared as a whole line, so a journal with any other number is refused.
constexpr std::string_view kHeader = "torbixd-conversion 2";
// Written before journals named their engine: which one would recover it is not known.
constexpr std::string_view kUnnamedEngineHeader = "torbixd-conversion 1";
constexpr std::string_view kSuffix = ".conversion";
// Has to stay what WriteJournal builds, the journal's name plus ".new". A name ending so does not
// end in kSuffix, so a half-written file is not taken for a journal.
constexpr std::string_view kTemporarySuffix = ".conversion.new";

// Sixteen digits and the closing null fill the buffer exactly. The width is fixed by leading
// zeros: 1234 gives 00000000000004d2.
std::string Hex16(std::uint64_t nValue) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(nValue));
    return text;
}

std::optional<std::uint64_t> ParseNumber(std::string_view svText, int nBase) {
    std::uint64_t nValue = 0;
    const auto [pEnd, ec] =
        std::from_chars(svText.data(), svText.data() + svText.size(), nValue, nBase);
    // The whole text must be the number: "12x", a sign, an empty text and a value past 64 bits all
    // fail. In base 10 a leading zero fails too, so "0" passes and "007" does not, and each number
    // has one spelling. Base 16 allows leading zeros because the checksum is padded with them.
    if (ec != std::errc() || pEnd != svText.data() + svText.size() || svText.empty() ||
        (svText.size() > 1 && svText.front() == '0' && nBase == 10)) {
        return std::nullopt;
    }
    return nValue;
}

const char* OperationName(Operation operation) {
    return operation == Operation::Cover ? "cover" : "uncover";
}

// ParseJournal compares against these same words; a step added here needs its branch there.
const char* StepName(Step step) {
    switch (step) {
    case Step::Begin:
        return "begin";
    case Step::Copying:
        return "copying";
    case Step::Verified:
        return "verified";
    case Step::Swapped:
        return "swapped";
    case Step::Undoing:
        return "undoing";
    }
    // Reached only by a value outside the enum. The line would then be "step " with no value,
    // which Field refuses on reading.
    return "";
}

// "key value" with nothing else on the line.
std::optional<std::string_view> Field(std::string_view svLine, std::string_view svKey) {
    // The length is tested first, which keeps the index below in range and also refuses an empty
    // value: "old " has four characters and needs at least five.
    if (svLine.size() <= svKey.size() + 1 || svLine.substr(0, svKey.size()) != svKey ||
        svLine[svKey.size()] != ' ') {
        return std::nullopt;
    }
    const std::string_view svValue = svLine.substr(svKey.size() + 1);
    if (svValue.find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    return svValue;
}

bool WriteAll(int nFd, std::string_view svText) {
    while (!svText.empty()) {
        const ssize_t nWritten = write(nFd, svText.data(), svText.size());
        if (nWritten < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part of the text; the loop goes on with the rest.
        svText.remove_prefix(static_cast<std::size_t>(nWritten));
    }
    return true;
}

MessageResult<std::string> ReadAll(int nDir, const std::string& sName) {
    const auto unreadable = [] {
        return Unexpected(std::string("cannot be read: ") + std::strerror(errno));
    };
    const int nFd = openat(nDir, sName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (nFd < 0) {
        return unreadable();
    }
    std::string text;
    char buffer[4096];
    ssize_t nRead;
    // Reading stops once the text has reached 1 MiB, so a huge file cannot fill the memory; what
    // was read until then is returned without an error.
    while ((nRead = read(nFd, buffer, sizeof buffer)) > 0 && text.size() < (1 << 20)) {
        text.append(buffer, static_cast<std::size_t>(nRead));
    }
    if (nRead < 0) {
        // The message is made before close, which may change errno.
        const auto failure = unreadable();
        close(nFd);
        return failure;
    }
    close(nFd);
    return text;
}

bool EndsWith(std::string_view svText, std::string_view svEnd) {
    return svText.size() >= svEnd.size() && svText.substr(svText.size() - svEnd.size()) == svEnd;
}

} // namespace

constexpr std::string_view kSiblingPrefix = ".torbixd-conversion-";

std::string SiblingName(std::uint64_t nFolderIno) {
    return std::string(kSiblingPrefix) + Hex16(nFolderIno);
}

bool IsSiblingName(std::string_view svName) {
    return svName.substr(0, kSiblingPrefix.size()) == kSiblingPrefix;
}

// Only the volume and the old inode go into the name, so every step of one conversion replaces the
// same file. The volume goes in unescaped.
std::string JournalFileName(const Journal& journal) {
    return journal.sVolume + "-" + Hex16(journal.nOld) + std::string(kSuffix);
}

std::string FormatJournal(const Journal& journal) {
    std::string text;
    text += kHeader;
    text += "\nvolume " + EscapeName(journal.sVolume);
    text += "\nengine " + EscapeName(journal.sEngine);
    text += std::string("\noperation ") + OperationName(journal.operation);
    text += "\nclient " + std::to_string(journal.nClient);
    text += "\nfolder " + EscapeName(journal.sFolder);
    text += "\nsibling " + EscapeName(journal.sSibling);
    text += "\nold " + std::to_string(journal.nOld);
    text += "\nnew " + std::to_string(journal.nNew);
    text += std::string("\nstep ") + StepName(journal.step) + "\n";
    char end[32];
    // The checksum is taken before this line is appended, so it covers the text up to and
    // including the line feed after the step.
    std::snprintf(end, sizeof end, "end %08x\n", Crc32(text));
    return text + end;
}

// Checks the frame first (line feeds, header, line count, checksum) and only then the fields, each
// at its fixed line. The first failure ends the parse, so no partly filled journal is returned.
MessageResult<Journal> ParseJournal(std::string_view svText) {
    std::vector<std::string_view> lines;
    while (!svText.empty()) {
        const std::size_t nEnd = svText.find('\n');
        if (nEnd == std::string_view::npos) {
            return Unexpected("line " + std::to_string(lines.size() + 1) +
                              ": no line feed at its end");
        }
        lines.push_back(svText.substr(0, nEnd));
        svText.remove_prefix(nEnd + 1);
    }
    // Tested before the line count, so that such a file gets this message however many lines it
    // has.
    if (!lines.empty() && lines[0] == kUnnamedEngineHeader) {
        return Unexpected(std::string("line 1: written by an earlier torbixd, which did not name "
                                      "the engine that is to recover it"));
    }
    constexpr std::size_t kLines = 11;
    if (lines.size() != kLines) {
        return Unexpected("has " + std::to_string(lines.size()) + " lines, not " +
                          std::to_string(kLines));
    }
    if (lines[0] != kHeader) {
        return Unexpected(std::string("line 1: not \"") + std::string(kHeader) + "\"");
    }
    std::string covered;
    // Splitting took away only the line feeds; putting them back gives the exact bytes
    // FormatJournal summed, the first ten lines.
    for (std::size_t i = 0; i + 1 < kLines; ++i) {
        covered.append(lines[i]).append("\n");
    }
    const auto svCrc = Field(lines[kLines - 1], "end");
    // Exactly the form "%08x" writes. ParseNumber alone would also take upper-case or fewer
    // digits.
    const bool bLowerHex = svCrc && svCrc->size() == 8 &&
                           svCrc->find_first_not_of("0123456789abcdef") == std::string_view::npos;
    const auto nCrc = bLowerHex ? ParseNumber(*svCrc, 16) : std::nullopt;
    if (!nCrc || *nCrc != Crc32(covered)) {
        return Unexpected("line " + std::to_string(kLines) +
                          ": the end line or its checksum does not match");
    }
    Journal journal;
    const auto bad = [](std::size_t nLine) { return "line " + std::to_string(nLine + 1); };
    const auto svVolume = Field(lines[1], "volume");
    const auto volume = svVolume ? UnescapeName(*svVolume) : std::nullopt;
    // The volume becomes part of a file name in JournalFileName, where a slash would lead into
    // another directory.
    if (!volume || volume->find('/') != std::string::npos) {
        return Unexpected(bad(1) + ": not a volume");
    }
    journal.sVolume = *volume;
    const auto svEngine = Field(lines[2], "engine");
    const auto engine = svEngine ? UnescapeName(*svEngine) : std::nullopt;
    if (!engine || engine->empty()) {
        return Unexpected(bad(2) + ": not an engine");
    }
    journal.sEngine = *engine;
    const auto svOperation = Field(lines[3], "operation");
    // A missing or malformed field is an empty optional, equal to neither word, and so ends in the
    // refusal below.
    if (svOperation == "cover") {
        journal.operation = Operation::Cover;
    } else if (svOperation == "uncover") {
        journal.operation = Operation::Uncover;
    } else {
        return Unexpected(bad(3) + ": not an operation");
    }
    const auto svClient = Field(lines[4], "client");
    const auto nClient = svClient ? ParseNumber(*svClient, 10) : std::nullopt;
    // Checked before the narrowing cast: 4294967296 would otherwise become 0, which is root's uid.
    if (!nClient || *nClient > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected(bad(4) + ": not a uid");
    }
    journal.nClient = static_cast<std::uint32_t>(*nClient);
    const auto svFolder = Field(lines[5], "folder");
    const auto folder = svFolder ? UnescapeName(*svFolder) : std::nullopt;
    if (!folder || folder->empty() || folder->front() != '/') {
        return Unexpected(bad(5) + ": not a folder");
    }
    journal.sFolder = *folder;
    const auto svSibling = Field(lines[6], "sibling");
    const auto sibling = svSibling ? UnescapeName(*svSibling) : std::nullopt;
    // The sibling must be a single name within its parent folder, so nothing that could lead
    // elsewhere passes.
    if (!sibling || sibling->empty() || sibling->find('/') != std::string::npos ||
        *sibling == "." || *sibling == "..") {
        return Unexpected(bad(6) + ": not a sibling name");
    }
    journal.sSibling = *sibling;
    const auto svOld = Field(lines[7], "old");
    const auto nOld = svOld ? ParseNumber(*svOld, 10) : std::nullopt;
    if (!nOld) {
        return Unexpected(bad(7) + ": not an inode number");
    }
    journal.nOld = *nOld;
    const auto svNew = Field(lines[8], "new");
    const auto nNew = svNew ? ParseNumber(*svNew, 10) : std::nullopt;
    // Zero passes here; whether it is allowed depends on the step, checked next.
    if (!nNew) {
        return Unexpected(bad(8) + ": not an inode number");
    }
    journal.nNew = *nNew;
    const auto svStep = Field(lines[9], "step");
    if (svStep == "begin") {
        journal.step = Step::Begin;
    } else if (svStep == "copying" && journal.nNew != 0) {
        journal.step = Step::Copying;
    } else if (svStep == "verified" && journal.nNew != 0) {
        journal.step = Step::Verified;
    } else if (svStep == "swapped" && journal.nNew != 0) {
        journal.step = Step::Swapped;
    } else if (svStep == "undoing" && journal.nNew != 0) {
        journal.step = Step::Undoing;
    } else {
        return Unexpected(bad(9) + ": not a step");
    }
    return journal;
}

MessageResult<void> WriteJournal(int nStateDir, const Journal& journal) {
    const std::string sName = JournalFileName(journal);
    const std::string sTemporary = sName + ".new";
    // The temporary file is made in the same directory because a rename replaces a file atomically
    // only within one filesystem. One left by a crash is emptied and used again.
    const int nFd = openat(nStateDir, sTemporary.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nFd < 0) {
        return Unexpected("creating " + sTemporary + ": " + std::strerror(errno));
    }
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    const bool bWritten = WriteAll(nFd, FormatJournal(journal)) && fsync(nFd) == 0;
    // Kept for the message, since close and unlinkat may overwrite errno.
    const int nErrno = errno;
    close(nFd);
    if (!bWritten) {
        unlinkat(nStateDir, sTemporary.c_str(), 0);
        return Unexpected("writing " + sTemporary + ": " + std::strerror(nErrno));
    }
    // The second flush makes the rename itself last. If only that flush fails, the new journal
    // already stands under the name although an error is returned.
    if (renameat(nStateDir, sTemporary.c_str(), nStateDir, sName.c_str()) != 0 ||
        fsync(nStateDir) != 0) {
        return Unexpected("replacing " + sName + ": " + std::strerror(errno));
    }
    return {};
}

MessageResult<void> RemoveJournal(int nStateDir, const Journal& journal) {
    const std::string sName = JournalFileName(journal);
    // A journal already gone counts as removed, so the call can be repeated. The directory is
    // flushed even then, as an earlier removal may not have reached the disk.
    if ((unlinkat(nStateDir, sName.c_str(), 0) != 0 && errno != ENOENT) || fsync(nStateDir) != 0) {
        return Unexpected("removing " + sName + ": " + std::strerror(errno));
    }
    return {};
}

std::size_t CountJournals(int nStateDir, std::uint32_t nClient) {
    const auto names = ReadNames(nStateDir);
    if (!names) {
        return 0;
    }
    std::size_t nCount = 0;
    for (const std::string& sName : *names) {
        if (!EndsWith(sName, kSuffix)) {
            continue;
        }
        const auto text = ReadAll(nStateDir, sName);
        const auto journal = text ? ParseJournal(*text) : Unexpected(text.error());
        // A file that cannot be read is counted under uid 0 as well, like one that does not parse.
        nCount += (journal ? journal->nClient : 0) == nClient ? 1 : 0;
    }
    return nCount;
}

bool JournalExists(int nStateDir, const Journal& journal) {
    // Only the name is looked up: a journal that does not parse exists too, and so does a symbolic
    // link leading nowhere. Any error gives false, not just a missing file.
    return faccessat(nStateDir, JournalFileName(journal).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// Must not run while WriteJournal is at work in the same directory: it would remove the temporary
// file before the rename, which would then fail.
std::vector<std::pair<std::string, MessageResult<Journal>>> ListJournals(int nStateDir) {
    std::vector<std::pair<std::string, MessageResult<Journal>>> journals;
    const auto names = ReadNames(nStateDir);
    if (!names) {
        return journals;
    }
    for (const std::string& sName : *names) {
        if (EndsWith(sName, kTemporarySuffix)) {
            // A step that was never taken: its journal still holds the one before.
            unlinkat(nStateDir, sName.c_str(), 0);
        } else if (EndsWith(sName, kSuffix)) {
            auto text = ReadAll(nStateDir, sName);
            if (!text) {
                // A file that cannot be read stays in the list with its name and the reason, so
                // the caller learns of it.
                journals.emplace_back(sName, Unexpected(std::move(text.error())));
            } else {
                journals.emplace_back(sName, ParseJournal(*text));
            }
        }
    }
    return journals;
}

} // namespace torbixd
