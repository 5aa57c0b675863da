// What a command does on one volume. The requests are decoded, checked and answered the
// same way for every volume; only their effect differs, by the volume's back end:
//   fscrypt  the kernel's filesystem encryption: covers are encryption policies, keys go
//            into the filesystem's keyring
//   records  covers are names in the state file, and nothing is encrypted
#pragma once

#include "base/result.h"
#include "conversion/progress.h"
#include "driver/key_store.h"
#include "driver/requests.h"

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
};
using Finished = Result<Done>;
// A change that takes long (a conversion): work runs on a thread of its own, off the
// event loop, and the request is answered when it returns; then finished runs on the
// event loop with its result.
struct Deferred {
    std::function<Finished()> work;
    std::function<void(const Finished&)> finished;
};
using FolderOutcome = Result<std::variant<Done, Deferred>>;

// AccessTest answers, the one byte of ZYNTag_CoverInfo.
constexpr std::uint8_t kCoveredKeyLoaded = 0x00;
constexpr std::uint8_t kCoveredKeyMissing = 0x01;
constexpr std::uint8_t kNotCovered = 0x02;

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

    // "fscrypt" or "records".
    virtual const char* Name() const = 0;
    // Whether a cover keeps anything from anyone who reads the disk.
    virtual bool Encrypts() const = 0;
    // For the log at start: what the volume holds.
    virtual std::string Summary() const = 0;

    // Whether keys go into the volume. A key string then becomes the volume's own key by
    // DeriveKey, which is slow (memory-hard), so it runs off the event loop and reads
    // nothing that changes; AddKey puts that key in, quickly, on the event loop, or
    // refuses. A key already there under the number is taken out first by RemoveKey.
    virtual bool TakesKeys() const { return false; }
    // Refused when the derivation's memory cannot be had.
    virtual Result<SecureBytes> DeriveKey(std::uint32_t, const SecureBytes&) const {
        return Refusal{ERROR_NOT_SUPPORTED, "the volume takes no keys"};
    }
    // The memory one DeriveKey takes while it runs, so that no more run at once than fit.
    virtual std::size_t DerivationBytes() const { return 0; }
    virtual Result<void> AddKey(std::uint32_t, const SecureBytes&) { return {}; }
    // Takes the key of nNumber out, if the volume has it. False when the volume keeps it
    // (the kernel refused): it is still known, so that a later call tries again.
    virtual bool RemoveKey(std::uint32_t) { return true; }

    virtual FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) = 0;
    virtual FolderOutcome Uncover(const FolderRequest& request) = 0;
    virtual Result<std::uint8_t> AccessTest(const std::string& sFolder, const KeyStore& keys) = 0;
    // The conversions running on the volume, and those that ended in the last minute;
    // none where nothing is ever converted.
    virtual std::vector<ConversionStatus> Conversions() { return {}; }
};

} // namespace torbixd
