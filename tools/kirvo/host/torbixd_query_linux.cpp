#include "torbixd_query.h"

#include "host/control_query.h"
#include "host/folder_path.h"
#include "host/host_input.h"
#include "protocol/device_directory.h"
#include "protocol/tag_codec.h"
#include "protocol/wire.h"

#include <sys/stat.h>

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

std::optional<kirvo::KeyCheck> CheckKeyWithTorbixd(std::span<const std::uint8_t> key) {
    // Made at its full size at once, so that no copy of the key is left where it grew.
    std::vector<std::uint8_t> request;
    request.reserve(2 * static_cast<std::size_t>(kirvo::kElementHeaderBytes) +
                    sizeof(kirvo::KeyHashRecord) + key.size());
    kirvo::KeyHashRecord record{};
    record.nNumber = 1;
    record.nKind = kirvo::KeyKindNormal;
    kirvo::AppendRecord(request, kirvo::ZYNTag_KeyHash, record);
    const bool bFits = kirvo::AppendElement(request, kirvo::ZYNTag_KeyData, key);
    const auto answer = bFits ? AskControlDevice(kirvo::IOCTL_KEY_CHECK, request,
                                                 static_cast<std::uint32_t>(kirvo::kKeyCheckBytes))
                              : std::nullopt;
    Wipe(request.data(), request.size());
    return answer ? kirvo::DecodeKeyCheck(*answer) : std::nullopt;
}

std::optional<std::uint64_t> TorbixdInstance() {
    struct stat status {};
    if (::stat(kirvo::platform::ControlDeviceSocket().c_str(), &status) != 0 ||
        !S_ISSOCK(status.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_ino);
}

} // namespace kirvo_cli
