// What a command does on one volume. The requests are decoded, checked and answered the
// same way for every volume; only their effect differs, by the volume's back end:
//   fscrypt    the kernel's filesystem encryption: covers are encryption policies, keys go
//              into the filesystem's keyring
//   gocryptfs  where the kernel cannot encrypt: covers are cipher folders whose plaintext
//              views gocryptfs mounts over the folders while their keys are loaded
//   records    covers are names in the state file, and nothing is encrypted
//   none       every cover refused (refusing_backend.h): no engine serves the volume
// The two that encrypt convert a folder that holds files with the one engine in
// conversion/, each through a target of its own.
#pragma once

#include "base/result.h"
#include "conversion/progress.h"
#include "driver/key_store.h"
#include "driver/requests.h"
#include "protocol/access_answers.h"
#include "protocol/explanation.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace torbixd {

// A change made: the answer's tag and what the log says about it.
struct Done {
    std::uint8_t nAnswerTag;
    std::string sWhat;
    // A query's whole answer, in place of the tag.
    std::vector<std::uint8_t> answer = {};
};
using Finished = Result<Done>;
// A change that takes long (a conversion): work runs on a thread of its own, off the
// event loop, and the request is answered when it returns; then finished runs on the
// event loop with its result.
struct Deferred {
    std::function<Finished()> work;
    std::function<void(const Finished&)> finished;
    // On the event loop when the client that asked hangs up before the answer.
    std::function<void()> abandoned;
    // What the log says as the work begins.
    std::string sBegun = "the folder's files are converted in place";
};
using FolderOutcome = Result<std::variant<Done, Deferred>>;

// A conversion that runs, as the progress query reports it.
struct ConversionStatus {
    std::string sFolder; // below the volume root
    bool bCover;
    Phase phase;
    std::uint64_t nEntriesDone, nEntriesTotal, nBytesDone, nBytesTotal;
};

class VolumeBackend {
public:
    virtual ~VolumeBackend() = default;

    // "fscrypt", "gocryptfs", "records" or "none", for the log and the volume query only:
    // what a back end does is asked of it, never read from its name.
    virtual const char* Name() const = 0;
    // Whether a cover keeps anything from anyone who reads the disk.
    virtual bool Encrypts() const = 0;
    // How its covers encrypt, in words; empty when they do not.
    virtual std::string Cipher() const { return {}; }
    // Whether the filesystem writes anew rather than in place (copy-on-write): the old
    // plaintext of a folder converted there may stay in its free space.
    virtual bool WritesAnew() const { return false; }
    // For the log at start: what the volume holds.
    virtual std::string Summary() const = 0;

    // Whether keys go into the volume. A key string then becomes the volume's own key by
    // DeriveKey, which is slow (memory-hard), so it runs off the event loop and reads
    // nothing that changes; AddKey puts that key in, quickly, on the event loop, or
    // refuses. A key already there under the number is taken out first by RemoveKey.
    virtual bool TakesKeys() const { return false; }
    // Refused when the derivation's memory cannot be had.
    virtual Result<SecureBytes> DeriveKey(std::uint32_t, const SecureBytes&) const {
        return Refusal{kirvo::status::ERROR_NOT_SUPPORTED, "the volume takes no keys"};
    }
    // The memory one DeriveKey takes while it runs, so that no more run at once than fit.
    virtual std::size_t DerivationBytes() const { return 0; }
    // The number's covers looked at, and those of them a derived key opens, each by a
    // name that is the same for it on every volume that shows it (a bind mount shows the
    // same folders again): a cipher folder's name, or a folder's device and inode.
    struct KeyFit {
        std::vector<std::string> covers;
        std::vector<std::string> opened;
    };
    using FitWork = std::function<Result<KeyFit>(const SecureBytes& derived)>;
    // Made on the event loop, from what may change there, and run off it once the key is
    // derived: which covers the key opens. bAll: every cover of the number, for the key
    // check; else only those AddKey needs to know of (none by default).
    virtual FitWork FitKey(std::uint32_t, bool) const {
        return [](const SecureBytes&) -> Result<KeyFit> { return KeyFit{}; };
    }
    // Whether the derived key is the one the volume holds under the number, its string
    // kept or not (taken back at start); fit is FitKey's for it.
    virtual bool HoldsKey(std::uint32_t, const SecureBytes&, const KeyFit&) const { return false; }
    virtual Result<void> AddKey(std::uint32_t, const SecureBytes&, const KeyFit&) { return {}; }
    // The key held added again: whatever of its covers lost its hold on it since (a view
    // whose process died) is opened again with the key kept; nothing else changes.
    virtual void ReopenCovers(std::uint32_t) {}
    // Takes the key of nNumber out, if the volume has it. FilesBusy: out for new opens,
    // but files opened before stay readable; Kept: the kernel refused. Either way the key
    // stays known, so that a later call tries again.
    enum class Removal { Gone, FilesBusy, Kept };
    virtual Removal RemoveKey(std::uint32_t) { return Removal::Gone; }
    // The keys the volume holds, also those taken back at start, which torbixd has no key
    // string of, and those being removed.
    virtual std::vector<std::uint32_t> KeyNumbers() const { return {}; }
    virtual kirvo::KeyState KeyOf(std::uint32_t) const { return kirvo::KeyState::NotLoaded; }
    // Tries again to finish the removals that files held open left incomplete.
    virtual void RetryRemovals() {}
    // The processes that hold files open below covers whose key is being removed.
    virtual std::vector<kirvo::FileHolder> Holders() const { return {}; }

    virtual FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) = 0;
    virtual FolderOutcome Uncover(const FolderRequest& request) = 0;
    // One of the driver's AccessTest answers (access_answers.h), the byte of ZYNTag_CoverInfo.
    virtual Result<std::uint8_t> AccessTest(const std::string& sFolder, const KeyStore& keys) = 0;
    // The mount points of the views the back end has mounted over covered folders, each a
    // mount of its own that the library opens a device of its own for; none by default.
    // Each with its mount's id, so that another mount at the same place is told apart.
    struct MountedView {
        std::string sMountPoint;
        std::uint64_t nMount;
    };
    virtual std::vector<MountedView> Views() const { return {}; }
    // The conversions running on the volume, and those that ended in the last minute;
    // none where nothing is ever converted.
    virtual std::vector<ConversionStatus> Conversions() { return {}; }
};

} // namespace torbixd
