// The driver is C and cannot include the library's wire header: its own constants must
// say the same.
#include "driver_wire_values.h"
#include "message/wire.h"

#include <gtest/gtest.h>

namespace kirvo::test {
namespace {

TEST(DriverWireTest, TheDriverSpeaksTheLibrarysCodesAndTags) {
    const TorbixWireValues& driver = g_torbixWire;
    EXPECT_EQ(driver.nAddKey, kirvo::IOCTL_ADD_KEY);
    EXPECT_EQ(driver.nDelKey, kirvo::IOCTL_DEL_KEY);
    EXPECT_EQ(driver.nDeleteAllKeys, kirvo::IOCTL_DELETE_ALL_KEYS);
    EXPECT_EQ(driver.nDeviceType, kirvo::IOCTL_ADD_KEY >> 16);
    EXPECT_EQ(driver.nHeaderBytes, kirvo::kElementHeaderBytes);
    EXPECT_EQ(driver.nKeyHash, kirvo::ZYNTag_KeyHash);
    EXPECT_EQ(driver.nKeyData, kirvo::ZYNTag_KeyData);
    EXPECT_EQ(driver.nKeyReplaced, kirvo::ZYNTag_KeyReplaced);
    EXPECT_EQ(driver.nKeyAdded, kirvo::ZYNTag_KeyAdded);
    EXPECT_EQ(driver.nKeyDeleted, kirvo::ZYNTag_KeyDeleted);
    EXPECT_EQ(driver.nRecordBytes, kirvo::kKeyHashRecordBytes);
    EXPECT_EQ(driver.nKindOffset, kirvo::kKindOffset);
    EXPECT_EQ(driver.nKindNormal, kirvo::KeyKindNormal);
}

} // namespace
} // namespace kirvo::test
