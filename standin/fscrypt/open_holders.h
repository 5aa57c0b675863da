// Who keeps files readable after their key left the keyring: the processes holding open
// a file or folder of the volume that is encrypted with one of the keys, found by looking
// through every process's open descriptors in /proc (what this process may see of them).
#pragma once

#include "fscrypt/kernel_calls.h"
#include "protocol/explanation.h"

#include <sys/types.h>
#include <vector>

namespace torbixd {

std::vector<kirvo::FileHolder> FindHolders(dev_t nVolume, const std::vector<KeyIdentifier>& keys);

} // namespace torbixd
