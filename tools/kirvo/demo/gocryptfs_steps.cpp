/*
 * Builds the demo script for a covered folder that is a mounted view over a separate cipher
 * folder. The list writes a file through the view, searches the stored data for its words, deletes
 * the key, adds it back and takes the cover off. The local checks return an empty string when
 * things are as expected, else the reason, and they rely on the state that the steps before them
 * left.
 */
#include "steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kirvo_cli {
namespace {

namespace fs = std::filesystem;

const std::string kCovered = "kirvo demo: the words of a file covered by gocryptfs\n";

std::string WriteAndReadBack(const fs::path& file) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << kCovered;
        // Closed before the test, so that an error in the last buffered write is caught, and
        // before the read, so that the text has left the stream's buffer.
        out.close();
        if (!out) {
            return "cannot write " + file.string();
        }
    }
    int nError = 0;
    return ReadText(file, nError) == kCovered ? std::string() : "the file does not read back";
}

std::string LookForCiphertext(const TmpfsVolume& volume) {
    if (volume.CoversHold(kCovered)) {
        return "the file's words are stored in plain text";
    }
    Narrate("the file's words are nowhere in the cipher folders of " + volume.MountPoint() +
            "/.torbixd-covers: only their ciphertext is");
    return "";
}

// Without the key the view is gone: the folder shows what lies beneath it, nothing.
std::string LookAtLockedFolder(const fs::path& folder) {
    std::error_code error;
    // is_empty gives false on an error too, so a folder that cannot be examined fails this check
    // just as one with files in it does.
    if (!fs::is_empty(folder, error) || error) {
        return "the locked folder is not empty";
    }
    Narrate("the folder is empty: its view is unmounted, its files stay in the cipher folder");
    return "";
}

std::string ReadAgain(const fs::path& note) {
    int nError = 0;
    if (ReadText(note, nError) != kCovered) {
        // nError is 0 when the file was readable but its bytes differ; after a refused open it
        // holds the system's reason.
        return "the file does not read as written: " +
               std::string(nError == 0 ? "other bytes" : std::strerror(nError));
    }
    Narrate(note.filename().string() + " reads as written");
    return "";
}

// The folder is a plain folder of the volume again, no longer a mount of its own.
std::string LookAtPlainFolder(const fs::path& folder) {
    struct stat inner {
    }, outer{};
    if (::stat(folder.c_str(), &inner) != 0 || ::stat(folder.parent_path().c_str(), &outer) != 0) {
        return "cannot examine the folder";
    }
    // While a view is mounted on the folder, its st_dev is that of the view's filesystem. Once the
    // view is gone, folder and parent lie on the same filesystem and the numbers agree.
    if (inner.st_dev != outer.st_dev) {
        return "the folder is still a view of its own";
    }
    Narrate("the folder is a plain folder of the volume again");
    return "";
}

} // namespace

// calls and volume are captured by reference and must outlive the returned steps.
std::vector<Step> GocryptfsSteps(const Calls& calls, const TmpfsVolume& volume,
                                 const fs::path& folder) {
    const fs::path note = folder / "note.txt";
    const std::string sFolder = folder.string();
    const auto status = [&calls, sFolder] { return calls.Status(sFolder); };
    return {
        {"add a key", [&calls] { return calls.AddKey("kirvo demo key"); }, 1, {}},
        {"cover the empty folder: a cipher folder of its own, and its view mounted over it",
         [&calls, sFolder] { return calls.Cover(sFolder, std::nullopt); },
         1,
         {}},
        {"show its status", status, 0, {}},
        {"write " + note.string() + " into the covered folder",
         {},
         0,
         [note] { return WriteAndReadBack(note); }},
        {"look for its words in what the volume stores",
         {},
         0,
         [&volume] { return LookForCiphertext(volume); }},
        {"delete the key", [&calls] { return calls.DelKey(); }, 1, {}},
        {"show its status again", status, 1, {}},
        {"list the locked folder", {}, 0, [folder] { return LookAtLockedFolder(folder); }},
        {"add the key again", [&calls] { return calls.AddKey("kirvo demo key"); }, 1, {}},
        {"read the file again", {}, 0, [note] { return ReadAgain(note); }},
        {"remove the file, and take the cover off the empty folder",
         [&calls, note, sFolder] {
             std::error_code error;
             // The file goes before Uncover is called, so that the cover comes off an empty
             // folder. The error_code overload keeps a failed removal from throwing out of the
             // step.
             fs::remove(note, error);
             return calls.Uncover(sFolder);
         },
         1,
         {}},
        {"show its status once more", status, 2, {}},
        {"look at the folder", {}, 0, [folder] { return LookAtPlainFolder(folder); }},
        {"delete all keys", [&calls] { return calls.DeleteAllKeys(); }, 1, {}},
    };
}

} // namespace kirvo_cli
