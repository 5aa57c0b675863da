// UTF-8 command-line text to the zero-terminated UTF-16 the library's path exports take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kirvo_cli {

// None when the text is not valid UTF-8 (overlong forms and surrogates included).
std::optional<std::u16string> ToUtf16(std::string_view svText);

} // namespace kirvo_cli
