/*
 * Sends the folder, resolved first unless it is empty, as the input of IOCTL_EXPLAIN and decodes
 * the reply; no reply gives an empty result.
 */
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

} // namespace kirvo_cli
