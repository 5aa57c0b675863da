// Test paths are ASCII; widening them by hand keeps the expectations independent of the
// conversions under test.
#pragma once

#include <string>
#include <string_view>

namespace kirvo::test {

inline std::u16string Wide(std::string_view svAscii) {
    return std::u16string(svAscii.begin(), svAscii.end());
}

} // namespace kirvo::test
