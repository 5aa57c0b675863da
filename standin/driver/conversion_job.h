// A conversion as a back end hands it to the event loop: it runs on a worker thread, its
// lines are logged once it ends, and a client that hangs up before the swap undoes it. And
// the recovery at start of those a crash interrupted.
#pragma once

#include "conversion/conversion.h"
#include "driver/volume_backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace torbixd {

struct ConversionJob {
    ConversionRequest request;
    std::shared_ptr<ConversionTarget> pTarget;
    int nStateDirectory;
    std::shared_ptr<Progress> pProgress;
    std::uint8_t nAnswerTag; // of the answer once it is done
    std::string sDone;       // "covered with key 1"
    std::string sHow;        // "in place", "through a view"
};

Deferred RunConversion(ConversionJob job);

// At start, for the volume sDevice whose root is open as nVolumeRoot: each conversion a
// crash interrupted there is finished or undone by its journal, with the target its engine
// makes for it, and logged with what the folder is now (recoveredAs). A journal that does
// not parse, or that another engine wrote, is left as it is and said so.
void RecoverConversions(
    const std::string& sDevice, int nVolumeRoot, int nStateDirectory, const char* pszEngine,
    const std::function<std::unique_ptr<ConversionTarget>(const Journal&)>& makeTarget,
    const std::function<std::string(const Journal&)>& recoveredAs);

} // namespace torbixd
