// The step for a folder that holds files. A policy can only be set on an empty folder, and
// an empty covered folder is uncovered by swapping in an empty plain one; a folder with
// files in it has its tree converted in place instead (conversion/), on a worker thread:
// the copy's folder takes the policy before anything goes into it.
#pragma once

#include "conversion/conversion.h"
#include "conversion/progress.h"
#include "driver/volume_backend.h"
#include "fscrypt/kernel_calls.h"

#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace torbixd {

// The caller's blob of a covered folder: the kernel keeps no blob with a policy.
inline constexpr const char* kUserBlobAttribute = "trusted.torbixd.user_blob";

inline constexpr const char* kFscryptEngine = "fscrypt";

// What a conversion means to the kernel's encryption. A cover gives the copy's folder the
// policy of the key and the caller's blob; an uncover reads only a tree whose key is
// loaded, as its names would otherwise be ciphertext.
class FscryptTarget final : public ConversionTarget {
public:
    // An uncover's, or recovery's: no policy to set.
    explicit FscryptTarget(Operation operation) : m_operation(operation) {}
    FscryptTarget(const KeyIdentifier& identifier, std::span<const std::uint8_t> blob)
        : m_operation(Operation::Cover), m_identifier(identifier),
          m_blob(blob.begin(), blob.end()) {}

    const char* Engine() const override { return kFscryptEngine; }
    Result<void> CheckSource(int nSource) override;
    Result<void> PrepareSibling(int nSibling) override;
    Result<void> OpenCopy(int nOld, int nNew) override;

private:
    Operation m_operation;
    KeyIdentifier m_identifier{};
    std::vector<std::uint8_t> m_blob;
};

// The folder as the fscrypt back end has found it. The conversion opens it again, below
// the volume's mount point, on its own thread.
struct PopulatedFolder {
    int nVolumeRoot;            // open as long as the back end is
    const std::string& sFolder; // below the volume root, "/a/b"
    const std::string& sDevice; // the volume, "Volume{GUID}"
    int nStateDirectory;        // for the conversion's journal
    std::shared_ptr<Progress> pProgress;
    // Who asks. Anyone but root must own every entry the conversion moves.
    uid_t nClient;
};

// Cover: the folder has no policy yet, the key's identifier is loaded. What is done says
// how much was converted.
Deferred CoverPopulatedFolder(const PopulatedFolder& folder, const KeyIdentifier& identifier,
                              std::span<const std::uint8_t> blob, std::uint32_t nKey);
// Uncover: the folder carries its own policy, and its key is loaded.
Deferred UncoverPopulatedFolder(const PopulatedFolder& folder);

} // namespace torbixd
