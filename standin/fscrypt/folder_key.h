// Whether the key of an encrypted folder is loaded: without it the names and link
// targets read are the ciphertext, and a copy would carry that instead of the files.
#pragma once

#include "base/result.h"

#include <optional>

namespace torbixd {

// Nothing when nFolder has a version 2 encryption policy whose key is present;
// ERROR_NOT_FOUND when it has none or its key is absent (or only partly removed).
Result<void> CheckFolderKeyPresent(int nFolder);

} // namespace torbixd
