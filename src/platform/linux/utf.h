// Strict conversion between the UTF-16 of the Windows-shaped calls and the UTF-8 of
// this system's paths and socket names, by the shared converter. Text that is not valid
// fails, never changes.
#pragma once

#include "unicode.h"

namespace kirvo::platform {

using kirvo::text::Utf16ToUtf8;
using kirvo::text::Utf8ToUtf16;

} // namespace kirvo::platform
