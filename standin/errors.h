// The Windows system error codes torbixd answers with, beside those the platform calls
// already name.
#pragma once

#include "linux/win_api.h"

namespace torbixd {

constexpr DWORD ERROR_INVALID_FUNCTION = 1; // unknown code, or a code for the other device
constexpr DWORD ERROR_WRITE_FAULT = 29;     // the state file could not be replaced
constexpr DWORD ERROR_NOT_FOUND = 1168;     // no such key, or no cover on that folder

} // namespace torbixd
