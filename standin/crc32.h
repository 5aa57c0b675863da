// CRC-32 (the reflected 0xEDB88320 polynomial of zlib and PNG), for the state files.
#pragma once

#include <cstdint>
#include <string_view>

namespace torbixd {

std::uint32_t Crc32(std::string_view svBytes);

} // namespace torbixd
