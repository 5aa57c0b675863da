// What a gocryptfs volume keeps of its covers, all in one folder at its root,
// kCoversFolder: root's, mode 0700, so that no other user reaches anything in it. It holds
//   salt       16 random bytes, the volume's salt for the key derivation (the filesystem
//              has none of its own to give), made with the first cover
//   <32 hex>/  one cipher folder per cover, initialised by gocryptfs; its attributes
//              trusted.torbixd.folder (the covered folder, "/a/b"), trusted.torbixd.key
//              (its key number) and trusted.torbixd.user_blob (the caller's blob)
// The covered folder names its cipher folder in its own attribute trusted.torbixd.cipher,
// which only root can set: a folder is found covered from itself, and a folder a user
// makes is never taken for a cover. Trusted attributes need root to be read or written.
#pragma once

#include "base/key_derivation.h"
#include "base/result.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torbixd {

inline constexpr const char* kCoversFolder = ".torbixd-covers";
inline constexpr const char* kCipherAttribute = "trusted.torbixd.cipher";

struct CipherFolder {
    std::string sName;   // "<32 hex>"
    std::string sFolder; // the covered folder below the volume root, "/a/b"
    std::uint32_t nKey;
};

class CoverStore {
public:
    // The volume's store, or why it cannot be used. Nothing is written until the first
    // cover: a volume never covered keeps no covers folder, and a salt made here is
    // written with that first cover.
    static MessageResult<CoverStore> Open(int nVolumeRoot);

    const VolumeSalt& Salt() const { return m_salt; }

    // Makes the covers folder (and writes the salt) if it is not there yet: after it, Make
    // changes nothing of the store's own, and may run beside the store's other calls.
    Result<void> Ready();
    // Makes the covers folder (and writes the salt) if it is not there yet, then a new
    // empty cipher folder with its attributes.
    Result<CipherFolder> Make(const std::string& sFolder, std::uint32_t nKey,
                              std::span<const std::uint8_t> blob);
    // The cipher folder, open; invalid with errno when there is none of that name.
    UniqueFd OpenCipher(const std::string& sName) const;
    std::optional<CipherFolder> Read(const std::string& sName) const;
    std::vector<CipherFolder> List() const;
    Result<void> SetBlob(const std::string& sName, std::span<const std::uint8_t> blob) const;
    // Removes the cipher folder and all in it.
    void Remove(const std::string& sName) const;

private:
    CoverStore(int nVolumeRoot, UniqueFd covers, const VolumeSalt& salt, bool bSaltWritten)
        : m_nVolumeRoot(nVolumeRoot), m_covers(std::move(covers)), m_salt(salt),
          m_bSaltWritten(bSaltWritten) {}
    Result<void> MakeCoversFolder();

    int m_nVolumeRoot;
    UniqueFd m_covers; // invalid until the first cover
    VolumeSalt m_salt;
    bool m_bSaltWritten;
};

// Why the entry named kCoversFolder at the volume's root is not one torbixd made, which it
// never uses: a link, not a folder, or another user's; empty when there is none, or when it
// is root's.
std::string PlantedCovers(int nVolumeRoot);

// The name of the cipher folder the folder carries in kCipherAttribute, or empty.
std::string CipherNameOf(int nFolder);

} // namespace torbixd
