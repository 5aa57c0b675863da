// SHA-1, only to turn names into name-based GUIDs; nothing here relies on it resisting
// attack.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kirvo::platform {

std::array<std::uint8_t, 20> Sha1(std::string_view svData);

} // namespace kirvo::platform
