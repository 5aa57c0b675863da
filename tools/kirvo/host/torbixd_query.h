// torbixd's own answer to IOCTL_EXPLAIN, on a connection of kirvo's own to TORBIX: what
// it last refused this process, how the folder's volume is served, whether key 1 is
// loaded. None where torbixd does not answer it: another driver, or none; on Windows
// there is nothing to ask.
#pragma once

#include "protocol/explanation.h"
#include "protocol/progress_record.h"

#include <optional>
#include <string>

namespace kirvo_cli {

// sFolder as the user gave it, or empty for the key alone.
std::optional<kirvo::Explanation> AskTorbixd(const std::string& sFolder);

// The conversion under way of the folder or of one around it, where torbixd reports one
// (IOCTL_CONVERSION_PROGRESS); none when none runs or torbixd does not tell.
std::optional<kirvo::ConversionOperation> ConversionAround(const std::string& sFolder);

} // namespace kirvo_cli
