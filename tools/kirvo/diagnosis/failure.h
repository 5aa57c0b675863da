// Why something failed: the Windows system error code when one is known, and one line
// saying why, with a hint where one helps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kirvo_cli {

struct Failure {
    std::optional<std::uint32_t> nCode;
    std::string sMessage;
};

} // namespace kirvo_cli
