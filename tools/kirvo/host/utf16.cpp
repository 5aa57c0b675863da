/*
 * Hands the text to Utf8ToUtf16 with kirvo_char16 as unit.
 */
#include "utf16.h"

#include "unicode.h"

namespace kirvo_cli {

std::optional<KirvoString> ToUtf16(std::string_view svText) {
    return kirvo::text::Utf8ToUtf16<kirvo_char16>(svText);
}

} // namespace kirvo_cli
