#include "torbixd_query.h"

#include "host/control_query.h"
#include "host/folder_path.h"
#include "protocol/wire.h"

namespace kirvo_cli {

std::optional<kirvo::Explanation> AskTorbixd(const std::string& sFolder) {
    const std::string sAsked = sFolder.empty() ? std::string() : ResolvedFolder(sFolder);
    const auto* pAsked = reinterpret_cast<const std::uint8_t*>(sAsked.data());
    const auto answer = AskControlDevice(kirvo::IOCTL_EXPLAIN, {pAsked, sAsked.size()}, 64 << 10);
    return answer ? kirvo::DecodeExplanation(*answer) : std::nullopt;
}

std::optional<kirvo::ConversionOperation> ConversionAround(const std::string& sFolder) {
    const std::string sAsked = ResolvedFolder(sFolder);
    const auto answer = AskControlDevice(kirvo::IOCTL_CONVERSION_PROGRESS, {}, 64 << 10);
    const auto running = answer ? kirvo::DecodeConversionProgress(*answer) : std::nullopt;
    if (!running) {
        return std::nullopt;
    }
    // The folder asked about is the one converted or lies in it: its answer changes at the
    // swap. A folder around it keeps its own.
    for (const kirvo::ConversionProgress& progress : *running) {
        const std::string& sConverted = progress.sFolder;
        const bool bWithin = sAsked.compare(0, sConverted.size(), sConverted) == 0 &&
                             (sAsked.size() == sConverted.size() || sConverted.back() == '/' ||
                              sAsked[sConverted.size()] == '/');
        if (bWithin && progress.nPhase < static_cast<std::uint8_t>(kirvo::ConversionPhase::Done)) {
            return progress.operation;
        }
    }
    return std::nullopt;
}

} // namespace kirvo_cli
