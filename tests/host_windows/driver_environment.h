// torbix.sys runs, installed and started by the test program itself, for every test of
// the program; each test begins with no key loaded.
#pragma once

#include "driver_service.h"

#include <gtest/gtest.h>

namespace kirvo::test {

// The running driver's service, for a test that stops it for a while.
DriverService& Torbix();

class DriverTest : public testing::Test {
protected:
    void SetUp() override;
};

} // namespace kirvo::test
