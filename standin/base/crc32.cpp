/*
 * Hands the bytes to zlib's crc32_z, whose size_t length needs no narrowing.
 */
#include "base/crc32.h"

#include <zlib.h>

namespace torbixd {

std::uint32_t Crc32(std::string_view svBytes) {
    return static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(svBytes.data()), svBytes.size()));
}

} // namespace torbixd
