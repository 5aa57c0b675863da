// One of torbixd's own questions on a connection of kirvo's own to its control device.
// Not blocking: a full backlog is no answer, and every wait ends after the library's
// silence limit, so a device that accepts and never answers cannot hold kirvo.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kirvo_cli {

// The answer's bytes, or none when torbixd could not be asked, refused or was silent.
std::optional<std::vector<std::uint8_t>>
AskControlDevice(std::uint32_t nCode, std::span<const std::uint8_t> input, std::uint32_t nCapacity);

} // namespace kirvo_cli
