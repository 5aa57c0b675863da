/*
 * Builds the ordered script of a demo that shows encryption at work on a real volume: files are
 * written, covered, searched for in the raw image, locked by deleting the key, unlocked and
 * uncovered. EncryptedSteps returns the steps as data and runs none of them; a step carries either
 * a function that uses Calls or a local check. The checks return an empty string on success, else
 * the reason. They rely on files left by earlier steps, so the order of the list matters.
 */
#include "steps.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kirvo_cli {
namespace {

namespace fs = std::filesystem;

const std::string kEarlier = "kirvo demo: the words of a file written before the cover\n";
const std::string kCovered = "kirvo demo: the words of a covered file\n";
const std::string kPlain = "kirvo demo: the words of a plain file\n";

std::string WriteText(const fs::path& file, const std::string& sText) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << sText;
    // Closing flushes the stream's buffer, so a write that fails late, on a full volume for
    // instance, shows in the state tested next.
    out.close();
    return out ? "" : "cannot write " + file.string();
}

std::string WriteAndReadBack(const fs::path& file, const std::string& sText) {
    if (std::string sWhy = WriteText(file, sText); !sWhy.empty()) {
        return sWhy;
    }
    int nError = 0;
    return ReadText(file, nError) == sText ? std::string() : "the file does not read back";
}

// Neither file's words may be on the raw image once the volume is written out.
std::string LookForCiphertext(const EncryptedVolume& volume) {
    // The words may still sit in the page cache; without this flush the search could run before
    // they reach the image, and the check would pass for nothing.
    if (!volume.Flush()) {
        return "cannot write the volume out to its image";
    }
    if (volume.ImageHolds(kCovered)) {
        return "the file's words are on the image in plain text";
    }
    // earlier.txt was written before the cover, so this catches old plain blocks that the
    // conversion in place left behind.
    if (volume.ImageHolds(kEarlier)) {
        return "the earlier file's words are still on the image in plain text";
    }
    Narrate("neither file's words are on the image: only their ciphertext is");
    return "";
}

// Without the key the folder shows two names that are not the files' own, and a file
// does not open.
std::string LookAtLockedFolder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        entries.push_back(entry.path());
    }
    // Two are expected because earlier steps wrote note.txt and earlier.txt. A folder that cannot
    // be opened also ends here, with 0 names.
    if (entries.size() != 2) {
        return "the locked folder lists " + std::to_string(entries.size()) + " names, not 2";
    }
    for (const fs::path& entry : entries) {
        const std::string sShown = entry.filename().string();
        if (sShown == "note.txt" || sShown == "earlier.txt") {
            return "the locked folder still shows the name " + sShown;
        }
    }
    const std::string sName = entries[0].filename().string();
    int nError = 0;
    ReadText(entries[0], nError);
    // ENOKEY alone counts as locked. A read that succeeds leaves nError at 0 and is reported as
    // "its bytes"; another error is reported by its own text.
    if (nError != ENOKEY) {
        return "reading the locked file gave " +
               std::string(nError == 0 ? "its bytes" : std::strerror(nError)) + ", not \"" +
               std::strerror(ENOKEY) + "\"";
    }
    Narrate("the folder shows only the name " + sName + ", and reading it gives \"" +
            std::strerror(nError) + "\"");
    return "";
}

std::string ReadAgain(const fs::path& folder) {
    int nError = 0;
    // ReadText resets nError on each call and || stops at the first mismatch, so the message below
    // speaks of the file that failed: 0 means it was readable but held other bytes.
    if (ReadText(folder / "note.txt", nError) != kCovered ||
        ReadText(folder / "earlier.txt", nError) != kEarlier) {
        return "the files do not read as written: " +
               std::string(nError == 0 ? "other bytes" : std::strerror(nError));
    }
    Narrate("note.txt and earlier.txt read as written");
    return "";
}

// After the uncover the files read as before, and a new file is written in plain text.
std::string LookAtPlainFolder(const EncryptedVolume& volume, const fs::path& folder) {
    int nError = 0;
    if (ReadText(folder / "note.txt", nError) != kCovered) {
        return "note.txt does not read as written after the uncover";
    }
    if (std::string sWhy = WriteText(folder / "plain.txt", kPlain); !sWhy.empty()) {
        return sWhy;
    }
    // kPlain is written by no earlier step, so a hit can come only from the file just written.
    if (!volume.Flush() || !volume.ImageHolds(kPlain)) {
        return "the uncovered folder's file is not on the image in plain text";
    }
    Narrate("the words are on the image in plain text: the folder is plain again");
    return "";
}

} // namespace

// The lambdas hold calls and volume by reference, so both must outlive the returned steps; paths
// and the folder name are copied because the locals end with this function. The same Status call
// stands in three steps with 0, 1 and 2: key present, key deleted, cover taken off.
std::vector<Step> EncryptedSteps(const Calls& calls, const EncryptedVolume& volume,
                                 const fs::path& folder) {
    const fs::path note = folder / "note.txt";
    const fs::path earlier = folder / "earlier.txt";
    const std::string sFolder = folder.string();
    const auto status = [&calls, sFolder] { return calls.Status(sFolder); };
    return {
        {"add a key", [&calls] { return calls.AddKey("kirvo demo key"); }, 1, {}},
        {"write " + earlier.string() + " before the folder is covered",
         {},
         0,
         [earlier] { return WriteText(earlier, kEarlier); }},
        {"cover the folder, which holds a file: it is converted in place",
         [&calls, sFolder] { return calls.Cover(sFolder, std::nullopt); },
         1,
         {}},
        {"show its status", status, 0, {}},
        {"write " + note.string() + " into the covered folder",
         {},
         0,
         [note] { return WriteAndReadBack(note, kCovered); }},
        {"look for its words in the raw image " + volume.Image(),
         {},
         0,
         [&volume] { return LookForCiphertext(volume); }},
        {"delete the key", [&calls] { return calls.DelKey(); }, 1, {}},
        {"show its status again", status, 1, {}},
        {"list the locked folder and read the file",
         {},
         0,
         [folder] { return LookAtLockedFolder(folder); }},
        {"add the key again", [&calls] { return calls.AddKey("kirvo demo key"); }, 1, {}},
        {"read the files again", {}, 0, [folder] { return ReadAgain(folder); }},
        {"take the cover off: the folder's files are converted back in place",
         [&calls, sFolder] { return calls.Uncover(sFolder); },
         1,
         {}},
        {"show its status once more", status, 2, {}},
        {"read the files in the plain folder, write one more and look for its words in the "
         "image",
         {},
         0,
         [&volume, folder] { return LookAtPlainFolder(volume, folder); }},
        {"delete all keys", [&calls] { return calls.DeleteAllKeys(); }, 1, {}},
    };
}

} // namespace kirvo_cli
