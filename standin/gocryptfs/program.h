// The gocryptfs program, run by torbixd. Its password is the hex of the volume key that
// torbixd derived, one line on a pipe that is the program's standard input (-passfile
// /dev/stdin): never an argument, the environment or a file. A mounting gocryptfs forks
// away and answers once the view is up; the view's process then outlives torbixd.
#pragma once

#include "base/result.h"
#include "base/secure_bytes.h"

#include <string>

namespace torbixd {

// Why gocryptfs cannot serve here (no program on the PATH, no /dev/fuse); empty when it can.
std::string GocryptfsMissing();

// Initialises the empty cipher folder: gocryptfs makes its own random content key and keeps
// it in the folder's gocryptfs.conf, wrapped with the password at the lowest scrypt cost
// (the password is already a strong key).
Result<void> InitCipherFolder(const std::string& sCipher, const SecureBytes& password);
// Mounts the plaintext view of sCipher over sFolder, open to every user under the kernel's
// permission checks (-allow_other). Refused, saying why, when the password does not open
// the cipher folder or sFolder holds files.
Result<void> MountView(const std::string& sCipher, const std::string& sFolder,
                       const SecureBytes& password);

// Whether the password opens the cipher folder's gocryptfs.conf, its content key wrapped
// with it: gocryptfs checks an empty scratch folder with that config (-fsck), which it
// does only once the password has opened it. Nothing of the cover is written or mounted.
Result<bool> OpensCipherFolder(const std::string& sCipher, const SecureBytes& password);

} // namespace torbixd
