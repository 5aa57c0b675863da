// The kernel's filesystem encryption, through its ioctls (<linux/fscrypt.h>). Each call
// answers 0 or the errno of the failure.
#pragma once

#include "base/secure_bytes.h"
#include "base/key_derivation.h"

#include <array>
#include <cstdint>

namespace torbixd {

using KeyIdentifier = std::array<std::uint8_t, 16>;

// The filesystem's own random salt for keys made from passwords, kept in its superblock
// and made at the first ask. Only filesystems that can encrypt have one.
int GetVolumeSalt(int nFile, VolumeSalt& salt);

// A directory's policy: none, a v2 policy (by its key's identifier), or one of the older
// kind, which torbixd never makes.
struct FolderPolicy {
    enum class Kind { None, Version2, Version1 } kind = Kind::None;
    KeyIdentifier identifier{};               // Version2 only
    std::array<std::uint8_t, 8> descriptor{}; // Version1 only
};
int GetPolicy(int nFile, FolderPolicy& policy);

// Sets a v2 policy with our modes on an empty directory.
int SetPolicy(int nDirectory, const KeyIdentifier& identifier);

// Adds a master key to the filesystem's keyring; the kernel answers its identifier.
int AddKey(int nFile, const SecureBytes& masterKey, KeyIdentifier& identifier);

// Removes a key for every user that added it. bFilesBusy: files still open keep their
// inodes, and the key is only partly removed until they close.
int RemoveKey(int nFile, const KeyIdentifier& identifier, bool& bFilesBusy);

enum class KeyStatus { Absent, Present, PartlyRemoved };
int GetKeyStatus(int nFile, const FolderPolicy& policy, KeyStatus& status);

} // namespace torbixd
