/*
 * Builds an array from the rows of KIRVO_STATUS_CODES and answers each lookup by searching it from
 * the front, with a fallback for a code it does not hold.
 */
#include "protocol/status_codes.h"

namespace kirvo::status {
namespace {

// The # operator takes its argument unexpanded, so it yields the name even on Windows, where the
// names are macros themselves.
#define KIRVO_STATUS_ROW(name, nCode, source, pszMeaning)                                          \
    StatusCode{nCode, #name, Source::source, pszMeaning},
constexpr StatusCode kStatusCodes[] = {KIRVO_STATUS_CODES(KIRVO_STATUS_ROW)};
#undef KIRVO_STATUS_ROW

const StatusCode* Find(std::uint32_t nCode) {
    for (const StatusCode& status : kStatusCodes) {
        if (status.nCode == nCode) {
            return &status;
        }
    }
    return nullptr;
}

} // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const StatusCode> AllStatusCodes() {
    return kStatusCodes;
}

std::optional<std::string> StatusName(std::uint32_t nCode) {
    const StatusCode* pStatus = Find(nCode);
    return pStatus != nullptr ? std::optional<std::string>(pStatus->pszName) : std::nullopt;
}

std::string StatusMeaning(std::uint32_t nCode) {
    const StatusCode* pStatus = Find(nCode);
    return pStatus != nullptr ? pStatus->pszMeaning : "a system error kirvo does not know";
}

bool FromDriver(std::uint32_t nCode) {
    const StatusCode* pStatus = Find(nCode);
    return pStatus != nullptr && pStatus->source == Source::Driver;
}

} // namespace kirvo::status
