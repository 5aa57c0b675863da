// The fscrypt back end: a cover is the kernel's v2 encryption policy on the folder, bound
// to a key that torbixd derives from the key string and puts into the filesystem's
// keyring. The filesystem keeps the covers; the user blob is the folder's extended
// attribute kUserBlobAttribute. Nothing of it is in the state file.
#pragma once

#include "base/result.h"
#include "base/unique_fd.h"
#include "conversion/progress.h"
#include "driver/conversion_board.h"
#include "driver/volume_backend.h"
#include "base/key_derivation.h"
#include "fscrypt/conversion_target.h"
#include "fscrypt/kernel_calls.h"
#include "fscrypt/key_identifiers.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

namespace torbixd {

class FscryptBackend final : public VolumeBackend {
public:
    // The back end of the volume mounted at sMountPoint, or why its filesystem cannot
    // encrypt.
    // Conversions of folders that hold files keep their journals in nStateDirectory; one
    // that a crash interrupted is finished or undone here. The keys a torbixd before this
    // one put into the keyring, as the state directory names them, are taken back when the
    // keyring still holds them.
    static MessageResult<std::unique_ptr<FscryptBackend>>
    Open(const std::string& sDevice, const std::string& sMountPoint, int nStateDirectory);

    const char* Name() const override { return "fscrypt"; }
    bool Encrypts() const override { return true; }
    std::string Cipher() const override;
    std::string Summary() const override;
    bool TakesKeys() const override { return true; }
    Result<SecureBytes> DeriveKey(std::uint32_t nNumber,
                                  const SecureBytes& keyString) const override;
    std::size_t DerivationBytes() const override { return kDerivationMemoryBytes; }
    // Every folder with a policy of its own counts, whatever its key: a policy does not
    // name a key number.
    FitWork FitKey(std::uint32_t nNumber, bool bAll) const override;
    bool HoldsKey(std::uint32_t nNumber, const SecureBytes& masterKey,
                  const KeyFit& fit) const override;
    Result<void> AddKey(std::uint32_t nNumber, const SecureBytes& masterKey,
                        const KeyFit& fit) override;
    Removal RemoveKey(std::uint32_t nNumber) override;
    std::vector<std::uint32_t> KeyNumbers() const override;
    kirvo::KeyState KeyOf(std::uint32_t nNumber) const override;
    void RetryRemovals() override;
    std::vector<kirvo::FileHolder> Holders() const override;
    FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) override;
    FolderOutcome Uncover(const FolderRequest& request) override;
    Result<std::uint8_t> AccessTest(const std::string& sFolder, const KeyStore& keys) override;
    std::vector<ConversionStatus> Conversions() override;

private:
    FscryptBackend(std::string sDevice, UniqueFd root, const VolumeSalt& salt, int nStateDirectory);
    void RecoverConversions() const;
    void TakeBackKeys();
    // Writes m_keys to the state directory; false (logged) when it cannot.
    bool SaveKeys() const;
    // One removal of a held key, which stays held unless it is gone.
    Removal Remove(std::uint32_t nNumber, HeldKey& held);
    FolderOutcome SwapInPlainFolder(int nParent, int nFolder, const std::string& sName);

    FolderOutcome Converting(const std::string& sFolder, uid_t nClient, std::uint8_t nAnswerBefore,
                             const std::function<Deferred(const PopulatedFolder&)>& start);

    std::string m_sDevice;
    UniqueFd m_root;
    VolumeSalt m_salt;
    int m_nStateDirectory;
    // The identifiers the kernel gave for the keys torbixd put in, by key number, as the
    // state directory keeps them.
    HeldKeys m_keys;
    // Every key torbixd has put in since it started (or took back at start), deleted ones
    // too: only folders whose policy names one of them are uncovered.
    std::set<KeyIdentifier> m_putIn;
    ConversionBoard m_conversions;
};

} // namespace torbixd
