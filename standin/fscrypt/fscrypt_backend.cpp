/*
 * Serves a volume whose covers are fscrypt policies and whose keys live in the filesystem's
 * keyring. Open probes the volume, finishes interrupted conversions and takes back the keys a
 * former run left in. After that AddKey and Remove keep three things in step: the keyring, m_keys
 * (number to identifier) and the list saved in the state directory. Cover and Uncover act at once
 * on an empty folder and hand a populated one to Converting, whose entry in m_conversions makes
 * both refuse overlapping requests and lets AccessTest give the earlier answer meanwhile.
 */
#include "fscrypt/fscrypt_backend.h"

#include "base/log.h"
#include "base/open_beneath.h"
#include "protocol/status_codes.h"
#include "conversion/conversion.h"
#include "driver/conversion_job.h"
#include "conversion/tree_owner.h"
#include "conversion/tree_snapshot.h"
#include "driver/folder_access.h"
#include "driver/folder_names.h"
#include "fscrypt/conversion_target.h"
#include "base/key_derivation.h"
#include "fscrypt/open_holders.h"
#include "protocol/wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace torbixd {
namespace {

std::string Errno(int nError) {
    return std::strerror(nError);
}

Refusal KernelRefusal(const char* pszWhat, int nError) {
    return {kirvo::status::ERROR_GEN_FAILURE, std::string(pszWhat) + ": " + Errno(nError)};
}

// Both the identifier and the descriptor are compared, whatever the kind, so the field that a kind
// does not use must hold the same value in both policies.
bool SamePolicy(const FolderPolicy& a, const FolderPolicy& b) {
    return a.kind == b.kind && a.identifier == b.identifier && a.descriptor == b.descriptor;
}

// Whether the directory holds nothing but "." and "..".
Refusal BlobRefusal(int nError) {
    // These errors come from the size of the blob or the room left for it, so the client is told
    // that its parameter is at fault rather than the volume.
    if (nError == ENOSPC || nError == E2BIG || nError == ERANGE) {
        return {kirvo::status::ERROR_INVALID_PARAMETER,
                "the user blob does not fit in the folder's attribute " +
                    std::string(kUserBlobAttribute)};
    }
    return KernelRefusal("the user blob cannot be kept", nError);
}

Result<void> SetUserBlob(int nFolder, std::span<const std::uint8_t> blob) {
    // Flags of 0 create the attribute or replace it, so the same call serves a first cover and a
    // changed one.
    if (::fsetxattr(nFolder, kUserBlobAttribute, blob.data(), blob.size(), 0) != 0) {
        return BlobRefusal(errno);
    }
    return {};
}

// After recovery the folder is the one its policy says.
std::string RecoveredAs(const Journal& journal, int nRoot) {
    const UniqueFd folder = OpenDirectoryBeneath(nRoot, Relative(journal.sFolder));
    FolderPolicy policy;
    // Reading a policy needs no key, so this works although recovery runs before the keys are
    // taken back.
    if (!folder.Valid() || GetPolicy(folder.Get(), policy) != 0) {
        return "not to be read";
    }
    return policy.kind == FolderPolicy::Kind::None ? "plain" : "covered";
}

// The folders below the root with a v2 policy of their own, and those of them whose key
// has the identifier. Read only: a folder with a policy is not entered (what lies below
// has its policy), nor is another mount, a link, or a conversion's hidden folder.
VolumeBackend::KeyFit CoversOpened(int nRoot, const KeyIdentifier& identifier) {
    VolumeBackend::KeyFit fit;
    // Each folder opened by its name in its parent, which stays open while it is waited
    // for: a tree deeper than a path can name is walked whole.
    struct Pending {
        std::shared_ptr<const UniqueFd> pParent;
        std::string sName;
    };
    // A duplicate, because UniqueFd closes what it owns: the walk's last reference may go without
    // closing the back end's own root.
    auto pRoot = std::make_shared<const UniqueFd>(::fcntl(nRoot, F_DUPFD_CLOEXEC, 0));
    std::vector<Pending> pending = {{pRoot, ""}};
    while (!pending.empty()) {
        // Moved out before pop_back destroys the element. Taking from the back makes the walk go
        // depth first, and waiting siblings share one descriptor of their parent: a thousand
        // subfolders keep one folder open, not a thousand.
        const Pending next = std::move(pending.back());
        pending.pop_back();
        auto pFolder = std::make_shared<const UniqueFd>(
            OpenBeneath(next.pParent->Get(), next.sName, O_RDONLY | O_DIRECTORY | O_NOATIME));
        FolderPolicy policy;
        // A folder that cannot be opened or asked, such as one deleted since it was listed, is
        // passed over and the walk goes on.
        if (!pFolder->Valid() || GetPolicy(pFolder->Get(), policy) != 0 ||
            policy.kind == FolderPolicy::Kind::Version1) {
            continue;
        }
        if (policy.kind == FolderPolicy::Kind::Version2) {
            struct stat status {};
            if (::fstat(pFolder->Get(), &status) == 0) {
                // Device and inode name the folder itself and not its path, so a bind mount that
                // shows it again yields the same string, for example "inode 2049:131".
                const std::string sName =
                    "inode " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
                fit.covers.push_back(sName);
                if (policy.identifier == identifier) {
                    fit.opened.push_back(sName);
                }
            }
            continue;
        }
        // Listed without moving the folder's access time.
        const auto entries = ReadEntries(pFolder->Get());
        // A folder that cannot be listed counts as having no entries.
        for (const FolderEntry& entry : entries ? *entries : std::vector<FolderEntry>()) {
            // Some filesystems do not report an entry's type. Such an entry is queued as well, and
            // if it is no folder, O_DIRECTORY makes its open fail and the check above drops it.
            if ((entry.nType == DT_DIR || entry.nType == DT_UNKNOWN) &&
                entry.sName.rfind(".torbixd-", 0) != 0) {
                pending.push_back({pFolder, entry.sName});
            }
        }
    }
    return fit;
}

} // namespace

// Gives a back end that is ready to serve, or the reason why fscrypt cannot be used on this
// volume.
MessageResult<std::unique_ptr<FscryptBackend>> FscryptBackend::Open(const std::string& sDevice,
                                                                    const std::string& sMountPoint,
                                                                    int nStateDirectory) {
    UniqueFd root(::open(sMountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.Valid()) {
        return Unexpected("cannot open " + sMountPoint + ": " + Errno(errno));
    }
    FolderPolicy policy;
    // This is the probe for encryption support: only the error matters, and the policy read is not
    // used.
    if (const int nError = GetPolicy(root.Get(), policy); nError != 0) {
        return Unexpected(nError == ENOTTY || nError == EOPNOTSUPP
                              ? "its filesystem does not encrypt (no encryption feature)"
                              : "its encryption policy cannot be read: " + Errno(nError));
    }
    VolumeSalt salt{};
    // DeriveKey mixes this salt into each key, so a volume that cannot supply one is turned down
    // here.
    if (const int nError = GetVolumeSalt(root.Get(), salt); nError != 0) {
        return Unexpected("its filesystem keeps no key salt: " + Errno(nError));
    }
    std::unique_ptr<FscryptBackend> pBackend(
        new FscryptBackend(sDevice, std::move(root), salt, nStateDirectory));
    // Recovery comes first, while the keyring is still as the last run left it: TakeBackKeys may
    // finish removals and so take keys out.
    pBackend->RecoverConversions();
    pBackend->TakeBackKeys();
    return pBackend;
}

FscryptBackend::FscryptBackend(std::string sDevice, UniqueFd root, const VolumeSalt& salt,
                               int nStateDirectory)
    : m_sDevice(std::move(sDevice)), m_root(std::move(root)), m_salt(salt),
      m_nStateDirectory(nStateDirectory) {}

void FscryptBackend::RecoverConversions() const {
    torbixd::RecoverConversions(
        m_sDevice, m_root.Get(), m_nStateDirectory, kFscryptEngine,
        [](const Journal& journal) { return std::make_unique<FscryptTarget>(journal.operation); },
        [this](const Journal& journal) { return RecoveredAs(journal, m_root.Get()); });
}

std::string FscryptBackend::Summary() const {
    return "covers kept by the filesystem";
}

// Reads only what is fixed once the volume is open.
Result<SecureBytes> FscryptBackend::DeriveKey(std::uint32_t nNumber,
                                              const SecureBytes& keyString) const {
    return DeriveMasterKey(keyString, m_salt, nNumber);
}

// The returned work runs off the event loop, so it captures the root's descriptor alone and
// touches neither m_keys nor other members. The back end must stay open until that work has run.
VolumeBackend::FitWork FscryptBackend::FitKey(std::uint32_t, bool bAll) const {
    if (!bAll) {
        // The base class's work finds no covers, which suffices here as AddKey ignores its KeyFit.
        return VolumeBackend::FitKey(0, false);
    }
    return [nRoot = m_root.Get()](const SecureBytes& masterKey) -> Result<KeyFit> {
        return CoversOpened(nRoot, IdentifierOf(masterKey));
    };
}

// Compares identifiers, as key strings and master keys are not kept here. A key that is being
// removed still counts as held.
bool FscryptBackend::HoldsKey(std::uint32_t nNumber, const SecureBytes& masterKey,
                              const KeyFit&) const {
    const auto found = m_keys.find(nNumber);
    return found != m_keys.end() && found->second.identifier == IdentifierOf(masterKey);
}

// The order is keyring, m_keys, saved list, m_putIn. A failure to save undoes the steps before it,
// so that no key stays in the keyring that a later run would not know of.
Result<void> FscryptBackend::AddKey(std::uint32_t nNumber, const SecureBytes& masterKey,
                                    const KeyFit&) {
    KeyIdentifier identifier{};
    // Qualified, because the member of the same name hides the free function that makes the kernel
    // call.
    if (const int nError = torbixd::AddKey(m_root.Get(), masterKey, identifier); nError != 0) {
        return KernelRefusal((m_sDevice + " refused the key").c_str(), nError);
    }
    // A key taken back at start under the number, and not this one: it goes.
    if (const auto found = m_keys.find(nNumber);
        found != m_keys.end() && found->second.identifier != identifier) {
        Remove(nNumber, found->second);
    }
    // Looked up afresh: Remove may have erased the entry, which would leave the earlier iterator
    // dangling.
    const auto before = m_keys.find(nNumber);
    const std::optional<HeldKey> was =
        before == m_keys.end() ? std::nullopt : std::optional<HeldKey>(before->second);
    // The flag starts as false, so adding a key again while it is being removed makes it a loaded
    // key once more.
    m_keys[nNumber] = HeldKey{identifier, false};
    // Known on the disk before it is answered, so that a torbixd after a crash takes it
    // out; else it does not stay in.
    if (!SaveKeys()) {
        bool bFilesBusy = false;
        torbixd::RemoveKey(m_root.Get(), identifier, bFilesBusy);
        // Puts m_keys back as it was before the assignment: the former entry if there was one,
        // else none.
        if (was) {
            m_keys[nNumber] = *was;
        } else {
            m_keys.erase(nNumber);
        }
        return Refusal{kirvo::status::ERROR_WRITE_FAULT,
                       m_sDevice + ": the key's identifier cannot be kept in the state directory"};
    }
    // Uncover accepts a version 2 policy only if its identifier is in this set. Remove leaves the
    // set alone, so an empty folder can still be uncovered after its key was deleted.
    m_putIn.insert(identifier);
    Log(m_sDevice, ": key ", nNumber, " is in the filesystem's keyring as ", HexOf(identifier));
    return {};
}

// AddKey refuses the key when this fails; the other callers go on. An entry left in the list by a
// failed save does no lasting harm, as TakeBackKeys asks the keyring about each entry and forgets
// those that are absent.
bool FscryptBackend::SaveKeys() const {
    if (const auto saved = SaveHeldKeys(m_nStateDirectory, m_sDevice, m_keys); !saved) {
        LogError(m_sDevice, ": ", saved.error());
        return false;
    }
    return true;
}

// Takes the key out of the keyring and brings m_keys and the saved list in line with the outcome.
// On Gone the entry is erased, so held, which refers into m_keys, must not be used by the caller
// afterwards.
VolumeBackend::Removal FscryptBackend::Remove(std::uint32_t nNumber, HeldKey& held) {
    bool bFilesBusy = false;
    const int nError = torbixd::RemoveKey(m_root.Get(), held.identifier, bFilesBusy);
    // ENOKEY means that the keyring no longer has the key, which is what was wanted, so it is not
    // treated as a failure.
    if (nError != 0 && nError != ENOKEY) {
        Log(m_sDevice, ": key ", nNumber,
            " could not be taken out of the keyring: ", Errno(nError));
        return Removal::Kept; // still in the keyring, and still known: a later delete tries again
    }
    if (bFilesBusy) {
        // Retries come through here again as long as files stay open, so saving and logging are
        // done only when the state changes.
        const bool bFirst = !held.bRemoving;
        held.bRemoving = true;
        if (bFirst) {
            SaveKeys();
            Log(m_sDevice, ": key ", nNumber,
                " taken out for new opens, but files still open in its folders stay readable "
                "until they are closed; it is being removed");
        }
        return Removal::FilesBusy;
    }
    Log(m_sDevice, ": key ", nNumber, " taken out of the keyring, its folders are locked");
    m_keys.erase(nNumber);
    SaveKeys();
    return Removal::Gone;
}

// A number that is not known counts as Gone, so deleting a key twice is no error.
VolumeBackend::Removal FscryptBackend::RemoveKey(std::uint32_t nNumber) {
    const auto found = m_keys.find(nNumber);
    return found == m_keys.end() ? Removal::Gone : Remove(nNumber, found->second);
}

std::vector<std::uint32_t> FscryptBackend::KeyNumbers() const {
    std::vector<std::uint32_t> numbers;
    for (const auto& [nNumber, held] : m_keys) {
        numbers.push_back(nNumber);
    }
    return numbers;
}

kirvo::KeyState FscryptBackend::KeyOf(std::uint32_t nNumber) const {
    const auto found = m_keys.find(nNumber);
    // The removing flag goes before Loaded: the entry stays in m_keys until the removal is
    // complete, though new opens already fail.
    return found == m_keys.end()     ? kirvo::KeyState::NotLoaded
           : found->second.bRemoving ? kirvo::KeyState::BeingRemoved
                                     : kirvo::KeyState::Loaded;
}

// Once the last file is closed, a removal asked again finishes; until then it changes
// nothing.
void FscryptBackend::RetryRemovals() {
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        const std::uint32_t nNumber = it->first;
        HeldKey& held = it->second;
        // Advanced before the call, because Remove may erase the current entry; erasing from a map
        // invalidates only the iterator to that entry.
        ++it;
        if (held.bRemoving) {
            Remove(nNumber, held);
        }
    }
}

std::vector<kirvo::FileHolder> FscryptBackend::Holders() const {
    std::vector<KeyIdentifier> removing;
    for (const auto& [nNumber, held] : m_keys) {
        if (held.bRemoving) {
            removing.push_back(held.identifier);
        }
    }
    struct stat root {};
    // Without a removal under way there is nothing to look for, and the search is spared.
    if (removing.empty() || ::fstat(m_root.Get(), &root) != 0) {
        return {};
    }
    // The root's device number tells the search which filesystem's files are meant.
    return FindHolders(root.st_dev, removing);
}

std::string FscryptBackend::Cipher() const {
    return "AES-256-XTS for contents, AES-256-CTS for names (a v2 policy)";
}

// Rebuilds m_keys from the saved list, with the keyring deciding what is still true. No key string
// is needed for this, as identifiers are enough to ask about a key, to remove it and to cover
// folders with it.
void FscryptBackend::TakeBackKeys() {
    auto loaded = LoadHeldKeys(m_nStateDirectory, m_sDevice);
    if (!loaded) {
        LogError(m_sDevice, ": ", loaded.error(), "; its keys cannot be taken back");
        // Leaving here also passes by the SaveKeys at the end, which would write an empty list
        // over the one that could not be read.
        return;
    }
    for (auto& [nNumber, held] : *loaded) {
        FolderPolicy policy;
        // GetKeyStatus takes a policy, so one is made up that carries nothing but the kind and the
        // identifier.
        policy.kind = FolderPolicy::Kind::Version2;
        policy.identifier = held.identifier;
        KeyStatus status = KeyStatus::Absent;
        if (const int nError = GetKeyStatus(m_root.Get(), policy, status); nError != 0) {
            Log(m_sDevice, ": key ", nNumber, " (", HexOf(held.identifier),
                ") cannot be asked of the keyring: ", Errno(nError), "; kept as it was");
            // An error does not show that the key is gone, so the entry is kept and a later delete
            // can still try to take it out.
            m_keys[nNumber] = held;
            continue;
        }
        if (status == KeyStatus::Absent) {
            Log(m_sDevice, ": key ", nNumber, " (", HexOf(held.identifier),
                ") is no longer in the keyring, forgotten");
            continue;
        }
        // Either source is enough. A removal noted before the restart is carried on even when the
        // keyring reports the key as present, and one that the keyring reports as partial is taken
        // up even if the list did not say so.
        held.bRemoving = held.bRemoving || status == KeyStatus::PartlyRemoved;
        m_keys[nNumber] = held;
        m_putIn.insert(held.identifier);
        Log(m_sDevice, ": key ", nNumber, " (", HexOf(held.identifier), ") ",
            held.bRemoving ? "is being removed, as files held it open; removal tried again"
                           : "is still in the keyring, taken back");
    }
    // Runs after the loop, once m_keys is filled. The save that follows also drops the entries
    // found absent.
    RetryRemovals();
    SaveKeys();
}

// Makes the deferred conversion and enters it in m_conversions before returning, so the next
// request on the event loop already finds the folder busy. The start function is called within
// this call, so a lambda passed to it may capture the caller's locals by reference.
FolderOutcome
FscryptBackend::Converting(const std::string& sFolder, uid_t nClient, std::uint8_t nAnswerBefore,
                           const std::function<Deferred(const PopulatedFolder&)>& start) {
    auto pProgress = std::make_shared<Progress>();
    Deferred deferred =
        start({m_root.Get(), sFolder, m_sDevice, m_nStateDirectory, pProgress, nClient});
    // The answer before the conversion also gives its direction: not covered means that a cover is
    // running, and Uncover passes "key loaded" instead.
    m_conversions.Follow(sFolder, nAnswerBefore == kirvo::ACCESS_TEST_NOT_COVERED, nAnswerBefore,
                         pProgress, deferred);
    return deferred;
}

std::vector<ConversionStatus> FscryptBackend::Conversions() {
    return m_conversions.Statuses();
}

// Checks go from the request to the folder: conversions, key, root, owner, present policy,
// contents. An empty folder then takes the policy at once, while one with entries is converted.
FolderOutcome FscryptBackend::Cover(const FolderRequest& request, const KeyStore&) {
    if (m_conversions.Overlaps(request.sFolder)) {
        return Refusal{kirvo::status::ERROR_BUSY,
                       "the folder, or one in or around it, is being converted"};
    }
    // The keyring decides: a key taken back at start covers too.
    const auto found = m_keys.find(request.nKey);
    // A key being removed still has its entry, but files could not be opened under a new cover
    // with it, so it is refused like an unknown one.
    if (found == m_keys.end() || found->second.bRemoving) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND,
                       "key " + std::to_string(request.nKey) + " is not loaded"};
    }
    const KeyIdentifier& identifier = found->second.identifier;
    if (request.sFolder == "/") {
        return Refusal{kirvo::status::ERROR_ACCESS_DENIED,
                       "the volume root is not covered: it could never be swapped back"};
    }
    const UniqueFd folder = OpenDirectoryBeneath(m_root.Get(), Relative(request.sFolder));
    if (!folder.Valid()) {
        return OpenRefusal(errno);
    }
    if (auto owned = CheckClientOwns(folder.Get(), request.nClient, Reach::Folder); !owned) {
        return owned.error();
    }
    FolderPolicy policy;
    if (const int nError = GetPolicy(folder.Get(), policy); nError != 0) {
        return KernelRefusal("the folder's policy cannot be read", nError);
    }
    const std::string sWith = " with key " + std::to_string(request.nKey);
    // Folders below a cover carry its policy too. With "/a" covered by key 3, covering "/a/b" with
    // key 3 therefore ends here as a change of the blob, and with key 4 as a refusal.
    if (policy.kind != FolderPolicy::Kind::None) {
        if (policy.kind != FolderPolicy::Kind::Version2 || policy.identifier != identifier) {
            return Refusal{kirvo::status::ERROR_ALREADY_EXISTS,
                           "the folder, or a folder it lies in, is covered with another key"};
        }
        if (auto kept = SetUserBlob(folder.Get(), request.blob); !kept) {
            return kept.error();
        }
        return Done{kirvo::ZYNTag_FolderChanged, "cover changed" + sWith};
    }
    const auto empty = HoldsOnly(folder.Get());
    if (!empty) {
        return empty.error();
    }
    if (!*empty) {
        // The lambda's references to identifier and request last long enough, as Converting calls
        // it before it returns.
        return Converting(request.sFolder, request.nClient, kirvo::ACCESS_TEST_NOT_COVERED,
                          [&](const PopulatedFolder& populated) {
                              return CoverPopulatedFolder(populated, identifier, request.blob,
                                                          request.nKey);
                          });
    }
    // The blob first: a policy without its blob is never left behind.
    if (auto kept = SetUserBlob(folder.Get(), request.blob); !kept) {
        return kept.error();
    }
    if (const int nError = SetPolicy(folder.Get(), identifier); nError != 0) {
        ::fremovexattr(folder.Get(), kUserBlobAttribute);
        // The folder was empty when it was looked at above, but others may have written to it
        // since. The kernel checks again as it sets the policy, and its answer is the one that
        // counts.
        if (nError == ENOTEMPTY) {
            return Refusal{kirvo::status::ERROR_DIR_NOT_EMPTY,
                           "a file appeared in the folder meanwhile"};
        }
        if (nError == EEXIST) {
            return Refusal{kirvo::status::ERROR_ALREADY_EXISTS,
                           "the folder was covered with another key meanwhile"};
        }
        return KernelRefusal("the policy cannot be set", nError);
    }
    ::fsync(folder.Get());
    return Done{kirvo::ZYNTag_FolderCovered, "covered" + sWith};
}

// Only a folder that is the top of its own cover can be uncovered. An empty one is replaced by a
// plain folder, which needs no key; a populated one must be read, so its key has to be present.
FolderOutcome FscryptBackend::Uncover(const FolderRequest& request) {
    if (m_conversions.Overlaps(request.sFolder)) {
        return Refusal{kirvo::status::ERROR_BUSY,
                       "the folder, or one in or around it, is being converted"};
    }
    if (request.sFolder == "/") {
        return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder has no cover of its own"};
    }
    const SplitFolder split = SplitFolderName(request.sFolder);
    const UniqueFd parent = OpenDirectoryBeneath(m_root.Get(), split.sParent);
    if (!parent.Valid()) {
        return OpenRefusal(errno);
    }
    // Opened from the parent that the swap will use, so both name the same folder.
    const UniqueFd folder = OpenDirectoryBeneath(parent.Get(), split.sName);
    if (!folder.Valid()) {
        return OpenRefusal(errno);
    }
    if (auto owned = CheckClientOwns(folder.Get(), request.nClient, Reach::Folder); !owned) {
        return owned.error();
    }
    FolderPolicy policy;
    FolderPolicy parentPolicy;
    if (const int nError = GetPolicy(folder.Get(), policy); nError != 0) {
        return KernelRefusal("the folder's policy cannot be read", nError);
    }
    if (const int nError = GetPolicy(parent.Get(), parentPolicy); nError != 0) {
        return KernelRefusal("the parent folder's policy cannot be read", nError);
    }
    if (policy.kind == FolderPolicy::Kind::None) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder has no cover of its own"};
    }
    // A policy is inherited, so having the parent's policy means that the cover begins further up:
    // with "/a" covered, "/a/b" is refused and "/a" itself must be uncovered.
    if (SamePolicy(policy, parentPolicy)) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND,
                       "the folder has no cover of its own: it lies inside a covered folder"};
    }
    // A folder that another tool encrypted is not torbixd's to decrypt, whoever asks.
    if (policy.kind != FolderPolicy::Kind::Version2 || m_putIn.count(policy.identifier) == 0) {
        return Refusal{kirvo::status::ERROR_ACCESS_DENIED,
                       "the folder's cover is not torbixd's: its key was never put in by torbixd"};
    }
    const auto empty = HoldsOnly(folder.Get());
    if (!empty) {
        return empty.error();
    }
    if (!*empty) {
        KeyStatus status = KeyStatus::Absent;
        if (const int nError = GetKeyStatus(m_root.Get(), policy, status); nError != 0) {
            return KernelRefusal("the key's status cannot be read", nError);
        }
        // A partly removed key is refused as well, since files not yet open could not be read.
        if (status != KeyStatus::Present) {
            return Refusal{kirvo::status::ERROR_NOT_FOUND,
                           "the folder's key is not loaded: its files cannot be read to uncover"};
        }
        // The key was found present just above, so this is what AccessTest would have answered
        // before the conversion.
        return Converting(request.sFolder, request.nClient, kirvo::ACCESS_TEST_KEY_LOADED,
                          UncoverPopulatedFolder);
    }
    return SwapInPlainFolder(parent.Get(), folder.Get(), split.sName);
}

// A policy cannot be taken off a folder, so an empty plain one is made beside it, given its owner
// and mode, and exchanged with it. Whoever can write to the parent may interfere between the
// steps, so each result is checked by device and inode, and a mismatch is undone.
FolderOutcome FscryptBackend::SwapInPlainFolder(int nParent, int nFolder,
                                                const std::string& sName) {
    // Supplies the owner and mode for the new folder, and the device and inode by which the old
    // one is recognised after the exchange.
    struct stat status {};
    if (::fstat(nFolder, &status) != 0) {
        return KernelRefusal("the folder cannot be examined", errno);
    }
    // Eight random bytes become 16 hex digits, and the buffer has one more place for the closing
    // NUL. The name begins with ".torbixd-", which CoversOpened skips.
    std::uint8_t random[8];
    randombytes_buf(random, sizeof random);
    char szRandom[2 * sizeof random + 1];
    sodium_bin2hex(szRandom, sizeof szRandom, random, sizeof random);
    const std::string sSpare = ".torbixd-uncover-" + std::string(szRandom);

    // Made in the same parent, so that the exchange stays within one filesystem, and closed to
    // others until it has its owner and mode.
    if (::mkdirat(nParent, sSpare.c_str(), 0700) != 0) {
        return KernelRefusal("the plain folder cannot be made", errno);
    }
    // Whoever may write the parent may put a folder of their own under the spare's name:
    // only the folder made here is given the owner, and only it is swapped in.
    struct stat made {};
    {
        const UniqueFd spare = OpenDirectoryBeneath(nParent, sSpare);
        if (spare.Valid() && ::fstat(spare.Get(), &made) == 0 && made.st_uid != ::geteuid()) {
            // A folder of another owner is not the one made here, so it is left where it is.
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           "the plain folder was replaced while it was made"};
        }
        // The mask keeps the permission, set-id and sticky bits and drops the file type: a mode of
        // 042775 gives 02775.
        if (!spare.Valid() || ::fchown(spare.Get(), status.st_uid, status.st_gid) != 0 ||
            ::fchmod(spare.Get(), status.st_mode & 07777) != 0) {
            // Saved first, because unlinkat may overwrite errno.
            const int nError = errno;
            ::unlinkat(nParent, sSpare.c_str(), AT_REMOVEDIR);
            return KernelRefusal("the plain folder cannot be given the folder's owner and mode",
                                 nError);
        }
    }
    // The exchange is atomic, so the folder's name refers to one folder or the other at every
    // moment and is not missing in between.
    if (::renameat2(nParent, sSpare.c_str(), nParent, sName.c_str(), RENAME_EXCHANGE) != 0) {
        const int nError = errno;
        ::unlinkat(nParent, sSpare.c_str(), AT_REMOVEDIR);
        return KernelRefusal("the plain folder cannot be swapped in", nError);
    }
    // What was swapped out must be the folder that was examined, and what was swapped in
    // the plain folder made here, not something put in their places meanwhile: else both
    // go back, untouched.
    struct stat swapped {};
    struct stat swappedIn {};
    // If the covered folder was inode 50 and the new one 90, the spare name must now show 50 and
    // the folder's name 90. Links are not followed, so a link put in either place is compared as
    // itself and fails.
    if (::fstatat(nParent, sSpare.c_str(), &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
        swapped.st_dev != status.st_dev || swapped.st_ino != status.st_ino ||
        ::fstatat(nParent, sName.c_str(), &swappedIn, AT_SYMLINK_NOFOLLOW) != 0 ||
        swappedIn.st_dev != made.st_dev || swappedIn.st_ino != made.st_ino) {
        // The spare is deleted only if the exchange back worked; otherwise that name may still
        // hold the folder that was to be kept.
        if (::renameat2(nParent, sSpare.c_str(), nParent, sName.c_str(), RENAME_EXCHANGE) == 0) {
            ::unlinkat(nParent, sSpare.c_str(), AT_REMOVEDIR);
        }
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       "the folder was replaced while it was uncovered"};
    }
    // The covered folder now has the spare name; a file made in it meanwhile sends it back.
    if (::unlinkat(nParent, sSpare.c_str(), AT_REMOVEDIR) != 0) {
        const int nError = errno;
        // Removing the old folder is also the last test of its emptiness, as rmdir fails if an
        // entry was added after HoldsOnly looked.
        if (nError == ENOTEMPTY || nError == EEXIST) {
            if (::renameat2(nParent, sSpare.c_str(), nParent, sName.c_str(), RENAME_EXCHANGE) ==
                0) {
                ::unlinkat(nParent, sSpare.c_str(), AT_REMOVEDIR);
                return Refusal{kirvo::status::ERROR_DIR_NOT_EMPTY,
                               "a file appeared in the folder meanwhile"};
            }
        }
        // The plain folder already has the name by now, so the uncover stands and the log says
        // where the old folder remains.
        Log(m_sDevice, ": ", sName, ": the old covered folder stays as ", sSpare, ": ",
            Errno(nError));
    }
    ::fsync(nParent);
    // The exchange and the removal are both changes to the parent's entries, which is why the
    // parent is what gets synced before this answer.
    return Done{kirvo::ZYNTag_FolderUncovered, "uncovered"};
}

Result<std::uint8_t> FscryptBackend::AccessTest(const std::string& sFolder, const KeyStore&) {
    // A folder being converted answers as it was before: the swap has not been answered.
    if (const auto nBefore = m_conversions.AnswerBefore(sFolder)) {
        return *nBefore;
    }
    // A folder that is not there answers as the nearest folder above it that is: what would
    // be made there would take its policy.
    std::string sPath = sFolder;
    // OpenNearestFolder rewrites the path it is given, hence the copy. If "/a/new" does not exist
    // but "/a" does, the policy read below is that of "/a".
    auto nearest = OpenNearestFolder(m_root.Get(), sPath);
    if (!nearest) {
        return nearest.error();
    }
    UniqueFd folder = std::move(*nearest);
    FolderPolicy policy;
    if (const int nError = GetPolicy(folder.Get(), policy); nError != 0) {
        return KernelRefusal("the folder's policy cannot be read", nError);
    }
    if (policy.kind == FolderPolicy::Kind::None) {
        return kirvo::ACCESS_TEST_NOT_COVERED;
    }
    KeyStatus status = KeyStatus::Absent;
    if (const int nError = GetKeyStatus(m_root.Get(), policy, status); nError != 0) {
        return KernelRefusal("the key's status cannot be read", nError);
    }
    // Anything short of present, a partly removed key included, is answered as not loaded.
    return status == KeyStatus::Present ? kirvo::ACCESS_TEST_KEY_LOADED
                                        : kirvo::ACCESS_TEST_KEY_NOT_LOADED;
}

} // namespace torbixd
