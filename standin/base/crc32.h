// CRC-32 (zlib's), for the state files and journal records.
#pragma once

#include <cstdint>
#include <string_view>

namespace torbixd {

std::uint32_t Crc32(std::string_view svBytes);

} // namespace torbixd
