/*
 * Builds the deferred conversion of a folder that already holds files, for covering and for
 * uncovering. Both entry points fill in a ConversionRequest and give it to Run, which wraps it in
 * three callbacks: the work for a worker thread, and the end and the hang-up for the event loop.
 * The callbacks share the progress and the collected log lines by shared pointer. Whatever else
 * they need is copied into them, because PopulatedFolder holds references that need not last until
 * they run.
 */
#include "fscrypt/conversion_bridge.h"

#include "base/log.h"
#include "base/open_beneath.h"
#include "protocol/status_codes.h"
#include "conversion/conversion.h"
#include "fscrypt/fscrypt_backend.h"
#include "fscrypt/tree_owner.h"
#include "protocol/wire.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace torbixd {
namespace {

Deferred Run(const PopulatedFolder& folder, ConversionRequest request, std::uint8_t nAnswerTag,
             const std::string& sDone) {
    request.nVolumeRoot = folder.nVolumeRoot;
    request.sVolume = folder.sDevice;
    request.sFolder = folder.sFolder;
    // The log is the event loop's: the worker's lines wait for the end.
    auto pLines = std::make_shared<std::vector<std::string>>();
    Deferred deferred;
    deferred.work = [request = std::move(request), nStateDirectory = folder.nStateDirectory,
                     pProgress = folder.pProgress, pLines, nAnswerTag, sDone,
                     nClient = folder.nClient]() -> Finished {
        // Root skips the check. For anyone else a refusal here comes before Convert is called, so
        // nothing has been converted yet.
        if (nClient != 0) {
            // The path is taken relative to the volume root, so the leading slash goes: "/a/b" is
            // opened as "a/b".
            const UniqueFd top = OpenBeneath(request.nVolumeRoot, request.sFolder.substr(1),
                                             O_RDONLY | O_DIRECTORY | O_NOATIME);
            if (!top.Valid()) {
                return ErrnoRefusal(errno, "opening " + request.sFolder);
            }
            if (auto owned = CheckTreeOwner(top.Get(), nClient); !owned) {
                return owned.error();
            }
        }
        const auto converted =
            Convert(request, nStateDirectory, *pProgress, {},
                    [&pLines](const std::string& sLine) { pLines->push_back(sLine); });
        if (!converted) {
            return converted.error();
        }
        return Done{nAnswerTag, sDone + ", " + std::to_string(pProgress->nEntriesTotal) +
                                    " entries and " + std::to_string(pProgress->nBytesTotal) +
                                    " bytes converted in place"};
    };
    deferred.abandoned = [pProgress = folder.pProgress,
                          sWhere = folder.sDevice + ": " + folder.sFolder] {
        Log(sWhere, Cancel(*pProgress)
                        ? ": its client hung up before the swap: the conversion is undone"
                        : ": its client hung up after the swap: the conversion goes on");
    };
    // The lines need no lock: the work alone appends to them, and this runs after it has returned.
    deferred.finished = [pLines, sWhere = folder.sDevice + ": " + folder.sFolder](const Finished&) {
        for (const std::string& sLine : *pLines) {
            Log(sWhere, ": ", sLine);
        }
    };
    return deferred;
}

} // namespace

Deferred CoverPopulatedFolder(const PopulatedFolder& folder, const KeyIdentifier& identifier,
                              std::span<const std::uint8_t> blob, std::uint32_t nKey) {
    ConversionRequest request;
    request.operation = Operation::Cover;
    request.dropTopAttributes = {kUserBlobAttribute};
    // The identifier and the blob are captured as copies: this runs later, on the worker, when the
    // bytes behind the caller's span may be gone.
    request.prepareSibling =
        [identifier,
         blob = std::vector<std::uint8_t>(blob.begin(), blob.end())](int nSibling) -> Result<void> {
        if (const int nError = SetPolicy(nSibling, identifier); nError != 0) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           std::string("the policy cannot be set: ") + std::strerror(nError)};
        }
        if (::fsetxattr(nSibling, kUserBlobAttribute, blob.data(), blob.size(), 0) != 0) {
            return Refusal{kirvo::status::ERROR_INVALID_PARAMETER,
                           std::string("the user blob cannot be kept: ") + std::strerror(errno)};
        }
        return {};
    };
    return Run(folder, std::move(request), kirvo::ZYNTag_FolderCovered,
               "covered with key " + std::to_string(nKey));
}

// No prepareSibling is set: the plain folder gets neither a policy nor a blob.
Deferred UncoverPopulatedFolder(const PopulatedFolder& folder) {
    ConversionRequest request;
    request.operation = Operation::Uncover;
    request.dropTopAttributes = {kUserBlobAttribute};
    return Run(folder, std::move(request), kirvo::ZYNTag_FolderUncovered, "uncovered");
}

} // namespace torbixd
