// A private mount namespace for tests that mount filesystems, so that nothing they mount
// is seen outside the test process.
//
// Enter it once, before any thread starts: a namespace entered later holds only the
// thread that entered it. With GoogleTest's own main, register the environment at
// namespace scope in one source file of the test program:
//
//     KIRVO_USE_MOUNT_SANDBOX();
//
// and begin each test that mounts with KIRVO_REQUIRE_MOUNT_SANDBOX(), which skips it,
// saying why, when the sandbox could not be had (not root, no unshare, no tmpfs).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kirvo::test {

// Enters the namespace, makes every mount in it private and checks that a tmpfs can be
// mounted. Only the first call does anything.
void EnterMountSandbox();
bool IsMountSandboxReady();
// Why the sandbox is not ready; empty when it is.
const std::string& MountSandboxProblem();

class MountSandboxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { EnterMountSandbox(); }
};

// A fresh tmpfs on an existing directory. When this ends it is detached, with everything
// mounted below it.
class TmpfsMount {
public:
    explicit TmpfsMount(std::string sDir, const char* pszSource = "tmpfs");
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool IsMounted() const { return m_sError.empty(); }
    const std::string& Error() const { return m_sError; }
    const std::string& Dir() const { return m_sDir; }

private:
    std::string m_sDir;
    std::string m_sError;
};

// A new directory under the temporary directory with a fresh tmpfs on it; both go when
// this ends.
class ScratchVolume {
public:
    ScratchVolume();
    ~ScratchVolume();
    ScratchVolume(const ScratchVolume&) = delete;
    ScratchVolume& operator=(const ScratchVolume&) = delete;

    bool IsMounted() const { return m_pMount && m_pMount->IsMounted(); }
    std::string Error() const;
    // The mount point, without a trailing '/'.
    const std::string& Dir() const { return m_sDir; }

private:
    std::string m_sDir;
    std::string m_sError;
    std::unique_ptr<TmpfsMount> m_pMount;
};

} // namespace kirvo::test

#define KIRVO_USE_MOUNT_SANDBOX()                                                                  \
    [[maybe_unused]] static ::testing::Environment* const g_pKirvoMountSandbox =                   \
        ::testing::AddGlobalTestEnvironment(new ::kirvo::test::MountSandboxEnvironment)

#define KIRVO_REQUIRE_MOUNT_SANDBOX()                                                              \
    if (!::kirvo::test::IsMountSandboxReady())                                                     \
    GTEST_SKIP() << "needs a private mount namespace: " << ::kirvo::test::MountSandboxProblem()
