// torbixd's own answer to IOCTL_EXPLAIN, on a connection of kirvo's own to TORBIX: what
// it last refused this process, how the folder's volume is served, whether key 1 is
// loaded. None where torbixd does not answer it: another driver, or none; on Windows
// there is nothing to ask.
#pragma once

#include "protocol/explanation.h"
#include "protocol/progress_record.h"
#include "protocol/key_check.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kirvo_cli {

// sFolder as the user gave it, or empty for the key alone.
std::optional<kirvo::Explanation> AskTorbixd(const std::string& sFolder);

// The conversion under way of the folder or of one around it, where torbixd reports one
// (IOCTL_CONVERSION_PROGRESS); none when none runs or torbixd does not tell.
std::optional<kirvo::ConversionOperation> ConversionAround(const std::string& sFolder);

// torbixd's key check of the key as key 1 (IOCTL_KEY_CHECK), which changes nothing: whether
// it is the key held, and how many covered folders it opens. The request is wiped once sent.
std::optional<kirvo::KeyCheck> CheckKeyWithTorbixd(std::span<const std::uint8_t> key);

// Something that stays the same while one torbixd serves, and changes when another
// starts (its control device's socket, by its inode); none when there is no device.
std::optional<std::uint64_t> TorbixdInstance();

} // namespace kirvo_cli
