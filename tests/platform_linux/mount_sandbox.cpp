/*
 * Moves the process into its own mount namespace and mounts tmpfs filesystems that go away with
 * the objects owning them. EnterMountSandbox must run first; it leaves its outcome in two globals,
 * which the readiness check and the skip message read. Failures are kept as text rather than
 * thrown, so callers have to ask IsMounted.
 */
#include "mount_sandbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace kirvo::test {

namespace {

bool g_bEntered = false;
std::string g_sProblem = "the sandbox was never entered (EnterMountSandbox)";

std::string Describe(const char* pszWhat, int nErrno) {
    return std::string(pszWhat) + ": " + std::strerror(nErrno);
}

std::string MakeTempDir() {
    std::string sTemplate = (std::filesystem::temp_directory_path() / "kirvo-vol-XXXXXX").string();
    if (mkdtemp(sTemplate.data()) == nullptr) {
        return {};
    }
    return sTemplate;
}

} // namespace

void EnterMountSandbox() {
    if (g_bEntered) {
        return;
    }
    // Set before the attempt, so a failed entry is not retried and its first reason stands.
    g_bEntered = true;
    if (geteuid() != 0) {
        g_sProblem = "not running as root";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        g_sProblem = Describe("unshare(CLONE_NEWNS)", errno);
        return;
    }
    // Private, so that mounts neither leak out to the host nor come in from it.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_sProblem = Describe("making / private", errno);
        return;
    }
    // A real mount is the final test; the probe unmounts itself on return.
    ScratchVolume probe;
    g_sProblem = probe.IsMounted() ? std::string() : probe.Error();
}

bool IsMountSandboxReady() {
    return g_bEntered && g_sProblem.empty();
}

const std::string& MountSandboxProblem() {
    return g_sProblem;
}

TmpfsMount::TmpfsMount(std::string sDir, const char* pszSource) : m_sDir(std::move(sDir)) {
    if (mount(pszSource, m_sDir.c_str(), "tmpfs", 0, "size=16m,mode=755") != 0) {
        m_sError = Describe(("mounting a tmpfs on " + m_sDir).c_str(), errno);
    }
}

TmpfsMount::~TmpfsMount() {
    if (IsMounted()) {
        umount2(m_sDir.c_str(), MNT_DETACH);
    }
}

ScratchVolume::ScratchVolume() : m_sDir(MakeTempDir()) {
    if (m_sDir.empty()) {
        m_sError = Describe("making a temporary directory", errno);
        return;
    }
    m_pMount = std::make_unique<TmpfsMount>(m_sDir);
}

ScratchVolume::~ScratchVolume() {
    // The tmpfs must be detached first, since rmdir fails on a directory that is a mount point.
    m_pMount.reset();
    if (!m_sDir.empty()) {
        rmdir(m_sDir.c_str());
    }
}

std::string ScratchVolume::Error() const {
    return m_pMount ? m_pMount->Error() : m_sError;
}

} // namespace kirvo::test
