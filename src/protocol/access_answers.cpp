/*
 * Maps an access test's answer code to a fixed English phrase, with static storage, so callers
 * don't free it.
 */
#include "protocol/access_answers.h"

namespace kirvo {

const char* AccessAnswerMeaning(std::int32_t nCode) {
    switch (nCode) {
    case ACCESS_TEST_KEY_LOADED:
        return "covered, key loaded";
    case ACCESS_TEST_KEY_NOT_LOADED:
        return "covered, key not loaded";
    case ACCESS_TEST_NOT_COVERED:
        return "not covered";
    case ACCESS_TEST_NO_VOLUME:
        return "no volume: the path did not resolve or its volume did not open";
    case ACCESS_TEST_NO_INFO:
        return "no cover information in the driver's answer";
    case ACCESS_TEST_FAILED:
        return "the call failed";
    default:
        // Null, not an empty text, marks an unknown code, so callers must check before printing.
        return nullptr;
    }
}

} // namespace kirvo
