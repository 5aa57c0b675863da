#include "populated_folder.h"

#include "conversion.h"
#include "errors.h"
#include "fscrypt_backend.h"
#include "log.h"
#include "message/wire.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace torbixd {
namespace {

std::string Totals(const Progress& progress) {
    return std::to_string(progress.nEntriesTotal) + " entries and " +
           std::to_string(progress.nBytesTotal) + " bytes converted in place";
}

FolderOutcome Run(const PopulatedFolder& folder, ConversionRequest request,
                  std::uint8_t nAnswerTag) {
    request.nVolumeRoot = folder.nVolumeRoot;
    request.sVolume = folder.sDevice;
    request.sFolder = folder.sFolder;
    Progress progress;
    const auto refusal =
        Convert(request, folder.nStateDirectory, progress, {}, [&](const std::string& sLine) {
            Log(folder.sDevice, ": ", folder.sFolder, ": ", sLine);
        });
    if (refusal) {
        return *refusal;
    }
    return Done{nAnswerTag, Totals(progress)};
}

} // namespace

FolderOutcome CoverPopulatedFolder(const PopulatedFolder& folder, const KeyIdentifier& identifier,
                                   std::span<const std::uint8_t> blob) {
    ConversionRequest request;
    request.operation = Operation::Cover;
    request.prepareSibling = [&identifier, blob](int nSibling) -> std::optional<Refusal> {
        if (const int nError = SetPolicy(nSibling, identifier); nError != 0) {
            return Refusal{ERROR_GEN_FAILURE,
                           std::string("the policy cannot be set: ") + std::strerror(nError)};
        }
        if (::fsetxattr(nSibling, kUserBlobAttribute, blob.data(), blob.size(), 0) != 0) {
            return Refusal{ERROR_INVALID_PARAMETER,
                           std::string("the user blob cannot be kept: ") + std::strerror(errno)};
        }
        return std::nullopt;
    };
    return Run(folder, std::move(request), kirvo::ZYNTag_FolderCovered);
}

FolderOutcome UncoverPopulatedFolder(const PopulatedFolder& folder) {
    ConversionRequest request;
    request.operation = Operation::Uncover;
    // The cover's user blob stays with the cover.
    request.dropTopAttributes = {kUserBlobAttribute};
    FolderOutcome outcome = Run(folder, std::move(request), kirvo::ZYNTag_FolderUncovered);
    if (auto* pDone = std::get_if<Done>(&outcome)) {
        pDone->sWhat = "uncovered, " + pDone->sWhat;
    }
    return outcome;
}

} // namespace torbixd
