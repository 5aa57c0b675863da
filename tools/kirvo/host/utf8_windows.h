// Windows' UTF-16 text (arguments, module paths, system messages) to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kirvo_cli {

// None when the text holds an unpaired surrogate.
std::optional<std::string> ToUtf8(std::wstring_view svText);

} // namespace kirvo_cli
