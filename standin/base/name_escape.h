// Names written into torbixd's line-based files (state files, journals): every byte that
// is a blank, a control, '%' or past ASCII becomes %XX (upper-case hex), so a line splits
// on blanks alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torbixd {

std::string EscapeName(std::string_view svName);

// The bytes that the text spells; none for a '%' without two upper-case hex digits.
std::optional<std::string> UnescapeName(std::string_view svText);

} // namespace torbixd
