// Strict conversion between the UTF-16 of the Windows-shaped calls and the UTF-8 of
// this system's paths and socket names. Text that is not valid fails, never changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kirvo::platform {

std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

} // namespace kirvo::platform
