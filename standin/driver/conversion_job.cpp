/*
 * Packs a conversion into the callbacks of a Deferred and, at start, settles the journals of
 * interrupted ones. In RunConversion the work converts and gathers lines, abandoned tries to
 * cancel, and finished logs the lines; they share lines and progress through shared pointers,
 * since the job itself moves into the work. RecoverConversions takes the journals one by one, and
 * one that it cannot use or recover does not stop the rest.
 */
#include "driver/conversion_job.h"

#include "base/log.h"

#include <vector>

namespace torbixd {

Deferred RunConversion(ConversionJob job) {
    const std::string sWhere = job.request.sVolume + ": " + job.request.sFolder;
    // The log is the event loop's: the worker's lines wait for the end.
    auto pLines = std::make_shared<std::vector<std::string>>();
    // Copied out before job is moved into the work, as abandoned needs it too.
    auto pProgress = job.pProgress;
    Deferred deferred;
    deferred.work = [job = std::move(job), pLines]() -> Finished {
        const auto converted =
            Convert(job.request, *job.pTarget, job.nStateDirectory, *job.pProgress, {},
                    [&pLines](const std::string& sLine) { pLines->push_back(sLine); });
        // Lines gathered before a failure are not lost: finished logs them whatever the outcome.
        if (!converted) {
            return converted.error();
        }
        return Done{job.nAnswerTag,
                    job.sDone + ", " + std::to_string(job.pProgress->nEntriesTotal) +
                        " entries and " + std::to_string(job.pProgress->nBytesTotal) +
                        " bytes converted " + job.sHow};
    };
    deferred.abandoned = [pProgress, sWhere] {
        // Cancel's result picks the line: true for a conversion that will be undone, false for one
        // past the swap.
        Log(sWhere, Cancel(*pProgress)
                        ? ": its client hung up before the swap: the conversion is undone"
                        : ": its client hung up after the swap: the conversion goes on");
    };
    deferred.finished = [pLines, sWhere](const Finished&) {
        for (const std::string& sLine : *pLines) {
            Log(sWhere, ": ", sLine);
        }
    };
    return deferred;
}

void RecoverConversions(
    const std::string& sDevice, int nVolumeRoot, int nStateDirectory, const char* pszEngine,
    const std::function<std::unique_ptr<ConversionTarget>(const Journal&)>& makeTarget,
    const std::function<std::string(const Journal&)>& recoveredAs) {
    for (const auto& [sFile, parsed] : ListJournals(nStateDirectory)) {
        if (!parsed) {
            Log(sDevice, ": the conversion journal ", sFile, " is damaged (", parsed.error(),
                "); left as it is");
            continue;
        }
        // The directory may hold other volumes' journals, which are passed over without a line. A
        // damaged one was logged above, since its volume cannot be told.
        if (parsed->sVolume != sDevice) {
            continue;
        }
        const std::string sWhat =
            std::string(parsed->operation == Operation::Cover ? "cover" : "uncover") + " of " +
            parsed->sFolder + ", interrupted";
        // Another engine's trees are not what this one would look for.
        if (parsed->sEngine != pszEngine) {
            Log(sDevice, ": ", sWhat, ", is the ", parsed->sEngine,
                " engine's, which the volume no longer has; its journal ", sFile,
                " is left as it is");
            continue;
        }
        const std::unique_ptr<ConversionTarget> pTarget = makeTarget(*parsed);
        if (auto done = RecoverConversion(*parsed, *pTarget, nVolumeRoot, nStateDirectory, {});
            !done) {
            Log(sDevice, ": ", sWhat, ", cannot be recovered: ", done.error(), "; its journal ",
                sFile, " is kept");
        } else {
            Log(sDevice, ": ", sWhat, ", recovered: the folder is ", recoveredAs(*parsed));
        }
    }
}

} // namespace torbixd
