// The answer to IOCTL_KEY_CHECK, 10 bytes, little-endian:
//   u8   the number's key: 0 not loaded, 1 loaded, 2 being removed, 3 taken back (held
//        by the keyrings or views from before torbixd started, with no key string)
//   u8   the key given: 0 nothing to compare it with, 1 the key held, 2 another key
//   u32  the covered folders of the number on the volumes whose covers encrypt
//   u32  how many of those the key given opens
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kirvo {

enum class HeldKey : std::uint8_t { NotLoaded = 0, Loaded = 1, BeingRemoved = 2, TakenBack = 3 };
enum class KeyMatch : std::uint8_t { NothingHeld = 0, Same = 1, Other = 2 };

struct KeyCheck {
    HeldKey held = HeldKey::NotLoaded;
    KeyMatch match = KeyMatch::NothingHeld;
    std::uint32_t nCovers = 0;
    std::uint32_t nOpened = 0;
};

inline constexpr std::size_t kKeyCheckBytes = 10;

std::vector<std::uint8_t> EncodeKeyCheck(const KeyCheck& check);
// None unless exactly 10 bytes with each value in range and no more opened than covers.
std::optional<KeyCheck> DecodeKeyCheck(std::span<const std::uint8_t> bytes);

} // namespace kirvo
