/*
 * Hands the text to Utf16ToUtf8 and returns its result.
 */
#include "utf8_windows.h"

#include "unicode.h"

namespace kirvo_cli {

std::optional<std::string> ToUtf8(std::wstring_view svText) {
    return kirvo::text::Utf16ToUtf8(svText);
}

} // namespace kirvo_cli
