// The gocryptfs back end, for volumes whose filesystem cannot encrypt (xfs, btrfs, tmpfs,
// ext4 without the encrypt feature, network filesystems): a cover is a cipher folder of
// its own in the volume's covers folder (cover_store.h), and while its key is loaded the
// plaintext view of it, a gocryptfs mount, lies over the folder. Without the key a
// placeholder lies there instead (placeholder.h): the cipher folder, read-only. Contents are
// AES-256-GCM, names EME-wrapped, by gocryptfs, which torbixd runs (program.h) and does not
// reimplement.
#pragma once

#include "base/key_derivation.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "driver/conversion_board.h"
#include "driver/volume_backend.h"
#include "gocryptfs/cover_store.h"
#include "gocryptfs/view_target.h"
#include "gocryptfs/views.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace torbixd {

class GocryptfsBackend final : public VolumeBackend {
public:
    // The back end of the volume mounted at sMountPoint (with its '/'), or why it cannot
    // be had. Views that a torbixd before this one mounted are taken back.
    // Conversions that a crash interrupted are finished or undone first, by their journals
    // in the state directory.
    static MessageResult<std::unique_ptr<GocryptfsBackend>>
    Open(const std::string& sDevice, const std::string& sMountPoint, int nStateDirectory);

    const char* Name() const override { return "gocryptfs"; }
    bool Encrypts() const override { return true; }
    std::string Summary() const override;
    bool TakesKeys() const override { return true; }
    Result<SecureBytes> DeriveKey(std::uint32_t nNumber,
                                  const SecureBytes& keyString) const override;
    std::size_t DerivationBytes() const override { return kDerivationMemoryBytes; }
    // gocryptfs opens each cover's config with the key, or does not.
    FitWork FitKey(std::uint32_t nNumber, bool bAll) const override;
    bool HoldsKey(std::uint32_t nNumber, const SecureBytes& volumeKey,
                  const KeyFit& fit) const override;
    // A view taken back stays as it is when the key opens its cover, so nothing locks;
    // the others are mounted anew with the key.
    Result<void> AddKey(std::uint32_t nNumber, const SecureBytes& volumeKey,
                        const KeyFit& fit) override;
    void ReopenCovers(std::uint32_t nNumber) override;
    Removal RemoveKey(std::uint32_t nNumber) override;
    std::vector<std::uint32_t> KeyNumbers() const override;
    kirvo::KeyState KeyOf(std::uint32_t nNumber) const override;
    FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) override;
    FolderOutcome Uncover(const FolderRequest& request) override;
    Result<std::uint8_t> AccessTest(const std::string& sFolder, const KeyStore& keys) override;
    std::vector<ConversionStatus> Conversions() override;
    std::vector<MountedView> Views() const override;
    bool WritesAnew() const override { return m_bWritesAnew; }

private:
    GocryptfsBackend(std::string sDevice, std::string sMountPoint, UniqueFd root, CoverStore store,
                     std::unique_ptr<ViewRecords> pRecords, int nStateDirectory);
    void RecoverConversions();
    void TakeBackViews();
    // A folder that holds files is converted on a worker thread; a cover's journal is
    // begun already, and its cipher folder made.
    FolderOutcome Converting(const std::string& sFolder, Operation operation, uid_t nClient,
                             const std::string& sCipher, const SecureBytes& key,
                             std::optional<Journal> begun);
    ViewPlace Place(const std::string& sFolder, uid_t nClient) const;
    // Refused once the volume, or the client, has as many covers as it may.
    Result<void> CheckRoomForCover(uid_t nClient) const;
    // An empty folder's cover, its view mounted on a worker.
    FolderOutcome CoveringEmpty(const FolderRequest& request, UniqueFd folder,
                                const SecureBytes& key);
    void LockIfKeyGone(const std::string& sFolder, std::uint32_t nKey);
    // The path of a folder below the volume root.
    std::string PathOf(const std::string& sFolder) const;
    std::string CoversPath() const;
    // torbixd's mount of the kind at the folder or around it, by the records, while it is
    // there; a record whose mount has gone is dropped.
    std::optional<ViewRecord> ViewAt(const std::string& sFolder, bool bAround,
                                     MountKind kind = MountKind::View) const;
    // Locks the cover: its placeholder is put on the folder, or the log says why not.
    void PutPlaceholder(const std::string& sCipher, const std::string& sFolder);
    // Takes the view away and locks the folder: 0, or -errno (EBUSY: files are open in it).
    int LockView(const ViewRecord& view);
    Result<void> Mount(const CipherFolder& cipher, const SecureBytes& volumeKey);
    // Mounts every cover of the number whose view does not answer, a dead one taken away
    // first; with bAnew, also those that answer, with the key the number now has, but for
    // those whose cipher folders are kept.
    void MountCovers(std::uint32_t nNumber, bool bAnew, const std::vector<std::string>& kept = {});
    // The number's cipher folders whose views are up.
    std::vector<std::string> ViewsUp(std::uint32_t nNumber) const;
    // Logs the views that have been mounted off the event loop since the last call.
    void TakeOpenings();
    bool Opening(const std::string& sFolder) const;

    std::string m_sDevice;
    std::string m_sMountPoint;
    UniqueFd m_root;
    CoverStore m_store;
    std::unique_ptr<ViewRecords> m_pRecords;
    // The keys put in, by number, for covers made and mounted while they are loaded.
    std::map<std::uint32_t, SecureBytes> m_keys;
    // Keys deleted while a view of theirs was busy: still mounted, so still answered for.
    std::set<std::uint32_t> m_removing;
    // The numbers of views a torbixd before this one mounted: their keys are in those
    // views' processes alone, yet loaded, so a delete or a stop must take them out.
    std::set<std::uint32_t> m_takenBack;
    int m_nStateDirectory;
    bool m_bWritesAnew = false;
    ConversionBoard m_conversions;
    // Bumped whenever a number's key is added or removed, under m_mutex: a view mounted
    // for a key that has gone since is taken away by the thread that mounted it.
    std::map<std::uint32_t, std::uint64_t> m_generations;
    mutable std::mutex m_mutex;
    std::condition_variable m_mounted;
    // A view being mounted for an add-key on a thread of its own: the event loop waits a
    // moment for it, not for a gocryptfs that does not answer. Last, so that its threads
    // are joined before what they use goes.
    struct Mounting {
        CipherFolder cipher;
        std::optional<Result<void>> result; // under m_mutex
        std::jthread thread{};
    };
    std::vector<std::unique_ptr<Mounting>> m_mounting;
};

} // namespace torbixd
