// Under Wine the test volume is drive C of the test's prefix: nothing to mount.
#include "test_volume.h"

#include <algorithm>

namespace kirvo::test {

TestVolume::TestVolume() : m_root("C:") {
    m_deviceName = DeviceNameOf(m_root + "\\");
    if (m_deviceName.empty()) {
        m_problem = "drive C has no volume name";
    }
}

TestVolume::~TestVolume() = default;

std::string TestVolume::Native(std::string_view generic) {
    std::string native(generic);
    std::replace(native.begin(), native.end(), '/', '\\');
    return native;
}

} // namespace kirvo::test
