// The fscrypt back end: a cover is the kernel's v2 encryption policy on the folder, bound
// to a key that torbixd derives from the key string and puts into the filesystem's
// keyring. The filesystem keeps the covers; the user blob is the folder's extended
// attribute kUserBlobAttribute. Nothing of it is in the state file.
#pragma once

#include "backend.h"
#include "fscrypt_kernel.h"
#include "unique_fd.h"

#include <map>
#include <memory>
#include <string>
#include <variant>

namespace torbixd {

inline constexpr const char* kUserBlobAttribute = "trusted.torbixd.user_blob";

class FscryptBackend final : public VolumeBackend {
public:
    // The back end of the volume mounted at sMountPoint, or why its filesystem cannot
    // encrypt.
    static std::variant<std::unique_ptr<FscryptBackend>, std::string>
    Open(const std::string& sDevice, const std::string& sMountPoint);

    const char* Name() const override { return "fscrypt"; }
    bool Encrypts() const override { return true; }
    std::string Summary() const override;
    std::optional<Refusal> AddKey(std::uint32_t nNumber, const SecureBytes& keyString) override;
    void RemoveKey(std::uint32_t nNumber) override;
    FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) override;
    FolderOutcome Uncover(const FolderRequest& request) override;
    std::variant<std::uint8_t, Refusal> AccessTest(const std::string& sFolder,
                                                   const KeyStore& keys) override;

private:
    FscryptBackend(std::string sDevice, UniqueFd root, const VolumeSalt& salt);
    FolderOutcome SwapInPlainFolder(int nParent, int nFolder, const std::string& sName);

    std::string m_sDevice;
    UniqueFd m_root;
    VolumeSalt m_salt;
    // The identifiers the kernel gave for the keys torbixd put in, by key number.
    std::map<std::uint32_t, KeyIdentifier> m_identifiers;
};

} // namespace torbixd
