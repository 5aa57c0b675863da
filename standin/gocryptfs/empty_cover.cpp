/*
 * Covers an empty folder in journalled steps: the journal is begun, MakeCipher makes and
 * initialises the cipher folder, gives it the folder's owner and mode and writes its name on the
 * folder, and the journal is removed. The name on the folder is the turning point: before it the
 * folder is plain, after it covered. A step that fails inside MakeCipher takes back the earlier
 * ones itself.
 */
#include "gocryptfs/empty_cover.h"

#include "base/log.h"
#include "gocryptfs/program.h"
#include "conversion/conversion.h"
#include "gocryptfs/view_target.h"
#include "protocol/status_codes.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torbixd {
namespace {

Result<CipherFolder> MakeCipher(CoverStore& store, const EmptyCover& cover,
                                const struct stat& status, const SecureBytes& key) {
    auto made = store.Make(cover.sFolder, cover.nKey, cover.blob);
    if (!made) {
        return made.error();
    }
    Pause(cover.pause, "cipher-made");
    if (auto initialised = InitCipherFolder(cover.sCoversPath + made->sName, key); !initialised) {
        store.Remove(made->sName);
        return initialised.error();
    }
    Pause(cover.pause, "initialised");
    // The view's root is the cipher folder: it shows, and the kernel checks, its owner and
    // mode, which are the folder's. The covers folder keeps everyone else out of it.
    const UniqueFd cipher = store.OpenCipher(made->sName);
    // The owner is set before the mode, as a change of owner can clear the set-user-ID and
    // set-group-ID bits. The name comes last, since it is what makes the folder covered.
    if (!cipher.Valid() || ::fchown(cipher.Get(), status.st_uid, status.st_gid) != 0 ||
        ::fchmod(cipher.Get(), status.st_mode & 07777) != 0 ||
        ::fsetxattr(cover.nFolder, kCipherAttribute, made->sName.data(), made->sName.size(), 0) !=
            0) {
        // Kept before the undo, whose own calls may change errno.
        const int nError = errno;
        UndoEmptyCover(store, cover.nFolder, made->sName);
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       std::string("the cover cannot be set up: ") + std::strerror(nError)};
    }
    Pause(cover.pause, "named");
    return made;
}

} // namespace

Result<CipherFolder> CoverEmptyFolder(CoverStore& store, const EmptyCover& cover,
                                      const SecureBytes& key) {
    struct stat status {};
    if (::fstat(cover.nFolder, &status) != 0) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE, "the folder cannot be examined"};
    }
    Journal journal;
    journal.sVolume = cover.sDevice;
    journal.sEngine = kGocryptfsEngine;
    journal.operation = Operation::Cover;
    journal.sFolder = cover.sFolder;
    journal.nOld = status.st_ino;
    auto begun = BeginJournal(cover.nStateDirectory, std::move(journal));
    if (!begun) {
        return begun.error();
    }
    Pause(cover.pause, "journal-begin");
    // The journal goes whether or not this worked: on a refusal MakeCipher has already had its
    // cipher folder removed, so nothing is left for the journal to explain.
    auto made = MakeCipher(store, cover, status, key);
    // Named, the folder is covered: a crash from here on leaves a locked cover.
    if (auto removed = RemoveJournal(cover.nStateDirectory, *begun); !removed) {
        Log(cover.sDevice, ": ", removed.error());
    }
    Pause(cover.pause, "journal-removed");
    return made;
}

// The name is taken off first, so that a stop between the two steps does not leave the folder
// naming a cipher folder that is gone.
void UndoEmptyCover(const CoverStore& store, int nFolder, const std::string& sCipher) {
    ::fremovexattr(nFolder, kCipherAttribute);
    store.Remove(sCipher);
}

} // namespace torbixd
