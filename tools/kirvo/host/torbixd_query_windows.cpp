#include "torbixd_query.h"

namespace kirvo_cli {

std::optional<kirvo::Explanation> AskTorbixd(const std::string&) {
    return std::nullopt;
}

std::optional<kirvo::ConversionOperation> ConversionAround(const std::string&) {
    return std::nullopt;
}

std::optional<kirvo::KeyCheck> CheckKeyWithTorbixd(std::span<const std::uint8_t>) {
    return std::nullopt;
}

std::optional<std::uint64_t> TorbixdInstance() {
    return std::nullopt;
}

} // namespace kirvo_cli
