// torbixd's own answer to IOCTL_EXPLAIN, on a connection of kirvo's own to TORBIX: what
// it last refused this process, how the folder's volume is served, whether key 1 is
// loaded. None where torbixd does not answer it: another driver, or none; on Windows
// there is nothing to ask.
#pragma once

#include "protocol/explanation.h"

#include <optional>
#include <string>

namespace kirvo_cli {

// sFolder as the user gave it, or empty for the key alone.
std::optional<kirvo::Explanation> AskTorbixd(const std::string& sFolder);

} // namespace kirvo_cli
