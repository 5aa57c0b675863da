/*
 * Makes the test volume from a scratch tmpfs, which needs the mount sandbox. A failed step leaves
 * its reason in m_problem instead of throwing, so tests can skip.
 */
#include "test_volume.h"

#include "mount_sandbox.h"
#include "platform.h"

#include <cctype>

namespace kirvo::test {

struct TestVolume::Mount {
    ScratchVolume volume;
};

TestVolume::TestVolume() {
    if (!IsMountSandboxReady()) {
        m_problem = "needs a private mount namespace: " + MountSandboxProblem();
        return;
    }
    // Stored before the mount is checked, so the destructor frees it after a failed mount too.
    m_pMount = new Mount;
    if (!m_pMount->volume.IsMounted()) {
        m_problem = "no scratch tmpfs: " + m_pMount->volume.Error();
        return;
    }
    m_root = m_pMount->volume.Dir();
    m_deviceName = DeviceNameOf(m_root + "/");
    if (m_deviceName.empty()) {
        m_problem = "no volume name for " + m_root;
    }
}

TestVolume::~TestVolume() {
    delete m_pMount;
}

std::string TestVolume::Native(std::string_view generic) {
    return std::string(generic);
}

} // namespace kirvo::test

KIRVO_USE_MOUNT_SANDBOX();
