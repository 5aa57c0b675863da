// The answers of AccessTest: 0-2 are the driver's, the one byte of its ZYNTag_CoverInfo
// reply; 253-255 are the library's own, when no such byte came back.
#pragma once

#include "kirvo.h"

#include <cstdint>

namespace kirvo {

constexpr std::int32_t ACCESS_TEST_KEY_LOADED = 0;
constexpr std::int32_t ACCESS_TEST_KEY_NOT_LOADED = 1;
constexpr std::int32_t ACCESS_TEST_NOT_COVERED = 2;
constexpr std::int32_t ACCESS_TEST_NO_VOLUME = 0xFD;
constexpr std::int32_t ACCESS_TEST_NO_INFO = 0xFE;
constexpr std::int32_t ACCESS_TEST_FAILED = 0xFF;

// The public header names the library's own answers for its hosts.
static_assert(ACCESS_TEST_NO_VOLUME == KIRVO_ACCESS_NO_VOLUME);
static_assert(ACCESS_TEST_NO_INFO == KIRVO_ACCESS_NO_COVER_INFO);
static_assert(ACCESS_TEST_FAILED == KIRVO_ACCESS_CALL_FAILED);

// The answer in a few words ("covered, key loaded"); none for a code not named above.
const char* AccessAnswerMeaning(std::int32_t nCode);

} // namespace kirvo
