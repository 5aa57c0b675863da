// The gocryptfs program, run by torbixd. Its password is the hex of the volume key that
// torbixd derived, one line on a pipe that is the program's standard input (-passfile
// /dev/stdin): never an argument, the environment or a file. torbixd mounts each view
// itself, by descriptor, and gocryptfs only serves the FUSE connection it is handed as
// /dev/fd/3; it forks away and answers once it serves, and the view's process then
// outlives torbixd. Every run has a time limit, after which it is killed and refused.
#pragma once

#include "base/result.h"
#include "base/secure_bytes.h"
#include "conversion/progress.h"
#include "gocryptfs/views.h"

#include <chrono>
#include <string>
#include <vector>

namespace torbixd {

// How long one run of gocryptfs (an init, a start) may take before it is killed.
inline constexpr std::chrono::seconds kRunLimit{10};

// Why gocryptfs cannot serve here (no program on the PATH, no /dev/fuse, a kernel without
// the descriptor-based mount calls for FUSE); empty when it can.
std::string GocryptfsMissing();

// Initialises the empty cipher folder: gocryptfs makes its own random content key and keeps
// it in the folder's gocryptfs.conf, wrapped with the password at the lowest scrypt cost
// (the password is already a strong key).
Result<void> InitCipherFolder(const std::string& sCipher, const SecureBytes& password);
// The options gocryptfs serves every view with, before its password and folders.
// -allow_other: gocryptfs, run as root, then makes each file as the user who asks.
// -sharedstorage: the kernel caches no sizes or names, which gocryptfs 2.3 gets wrong for
// a second after a hard link (the cipher file's size, and an append there writes zeros).
// -acl: the kernel checks a view's ACLs, not its modes alone.
const std::vector<std::string>& ViewOptions();

// Where a view goes: the folder as torbixd opened and checked it below the volume's root,
// and its name there, by which the view is looked for once it is mounted.
struct ViewSpot {
    int nVolumeRoot;
    std::string sBelow; // "a/b"
    int nFolder;
    ViewRecords* pRecords; // the mount is recorded there before it is attached
    MountKind kind;
    PausePoint pause{}; // "view-served" before the mount is moved, "view-mounted" after
};

// Mounts the plaintext view of sCipher on the folder spot holds open, never by its path:
// the FUSE connection is mounted detached, gocryptfs serves it, and only once the password
// opened the cipher folder is the mount moved onto that descriptor. Open to every user
// under the kernel's permission checks (allow_other, default_permissions). Then the view
// must be what the folder's name below the root leads to; else it is taken away again, and
// so is its record.
// Refused, saying why, when the password does not open the cipher folder.
Result<void> MountView(const std::string& sCipher, const ViewSpot& spot,
                       const SecureBytes& password);

// Whether the password opens the cipher folder's gocryptfs.conf, its content key wrapped
// with it: gocryptfs checks an empty scratch folder with that config (-fsck), which it
// does only once the password has opened it. Nothing of the cover is written or mounted.
Result<bool> OpensCipherFolder(const std::string& sCipher, const SecureBytes& password);

} // namespace torbixd
