#include "protocol/key_check.h"

#include "protocol/little_endian.h"

namespace kirvo {

std::vector<std::uint8_t> EncodeKeyCheck(const KeyCheck& check) {
    std::vector<std::uint8_t> bytes;
    AppendLittle(bytes, static_cast<std::uint8_t>(check.held));
    AppendLittle(bytes, static_cast<std::uint8_t>(check.match));
    AppendLittle(bytes, check.nCovers);
    AppendLittle(bytes, check.nOpened);
    return bytes;
}

std::optional<KeyCheck> DecodeKeyCheck(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kKeyCheckBytes || bytes[0] > 3 || bytes[1] > 2) {
        return std::nullopt;
    }
    KeyCheck check;
    check.held = static_cast<HeldKey>(bytes[0]);
    check.match = static_cast<KeyMatch>(bytes[1]);
    check.nCovers = ReadLittle<std::uint32_t>(bytes.data() + 2);
    check.nOpened = ReadLittle<std::uint32_t>(bytes.data() + 6);
    if (check.nOpened > check.nCovers) {
        return std::nullopt;
    }
    return check;
}

} // namespace kirvo
