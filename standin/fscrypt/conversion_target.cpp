/*
 * Fits fscrypt into the general conversion of a folder that holds files. The two public functions
 * choose a target, an operation and an answer, and Run joins these with the folder's details into
 * the Deferred that RunConversion makes. The target's methods supply what is particular to
 * fscrypt: the check of the source, the policy and blob of the new folder, and the attribute left
 * out of the copying.
 */
#include "fscrypt/conversion_target.h"

#include "conversion/tree_copy.h"
#include "driver/conversion_job.h"
#include "fscrypt/folder_key.h"
#include "protocol/status_codes.h"
#include "protocol/wire.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace torbixd {
namespace {

Deferred Run(const PopulatedFolder& folder, std::shared_ptr<FscryptTarget> pTarget,
             Operation operation, std::uint8_t nAnswerTag, std::string sDone) {
    ConversionRequest request;
    request.nVolumeRoot = folder.nVolumeRoot;
    request.sVolume = folder.sDevice;
    request.sFolder = folder.sFolder;
    request.operation = operation;
    request.nClient = folder.nClient;
    return RunConversion({std::move(request), std::move(pTarget), folder.nStateDirectory,
                          folder.pProgress, nAnswerTag, std::move(sDone), "in place"});
}

} // namespace

Result<void> FscryptTarget::CheckSource(int nSource) {
    // A cover reads a plain tree, so there is no key to check for.
    return m_operation == Operation::Uncover ? CheckFolderKeyPresent(nSource) : Result<void>();
}

Result<void> FscryptTarget::PrepareSibling(int nSibling) {
    if (m_operation != Operation::Cover) {
        return {};
    }
    // The policy goes on while the sibling is still empty, as the kernel refuses one on a folder
    // with entries. The blob is an attribute, not an entry, so it can follow.
    if (const int nError = SetPolicy(nSibling, m_identifier); nError != 0) {
        return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                       std::string("the policy cannot be set: ") + std::strerror(nError)};
    }
    if (::fsetxattr(nSibling, kUserBlobAttribute, m_blob.data(), m_blob.size(), 0) != 0) {
        return Refusal{kirvo::status::ERROR_INVALID_PARAMETER,
                       std::string("the user blob cannot be kept: ") + std::strerror(errno)};
    }
    return {};
}

// A cover sets the blob on the copy itself, an uncover drops it.
Result<void> FscryptTarget::OpenCopy(int nOld, int nNew) {
    return torbixd::OpenCopy(nOld, nNew, {kUserBlobAttribute});
}

Deferred CoverPopulatedFolder(const PopulatedFolder& folder, const KeyIdentifier& identifier,
                              std::span<const std::uint8_t> blob, std::uint32_t nKey) {
    // The target copies the blob into a vector of its own, so the caller's span need not outlive
    // this call.
    return Run(folder, std::make_shared<FscryptTarget>(identifier, blob), Operation::Cover,
               kirvo::ZYNTag_FolderCovered, "covered with key " + std::to_string(nKey));
}

Deferred UncoverPopulatedFolder(const PopulatedFolder& folder) {
    return Run(folder, std::make_shared<FscryptTarget>(Operation::Uncover), Operation::Uncover,
               kirvo::ZYNTag_FolderUncovered, "uncovered");
}

} // namespace torbixd
