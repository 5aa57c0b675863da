// UTF-8 command-line text to the zero-terminated UTF-16 the library's path exports take.
#pragma once

#include "kirvo.h"

#include <optional>
#include <string>
#include <string_view>

namespace kirvo_cli {

// The exports' path type: wchar_t on Windows, char16_t elsewhere.
using KirvoString = std::basic_string<kirvo_char16>;

// None when the text is not valid UTF-8 (overlong forms and surrogates included).
std::optional<KirvoString> ToUtf16(std::string_view svText);

} // namespace kirvo_cli
