#pragma once

#include <string>

namespace kirvo::test {

// A fresh device directory for this test process, named in KIRVO_DEVICE_DIR so that the
// library finds the scripted devices there and nothing else.
const std::string& TestDeviceDirectory();

} // namespace kirvo::test
