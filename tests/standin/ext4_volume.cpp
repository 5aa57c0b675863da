/*
 * Makes a throwaway ext4 filesystem in an image file, mounts it through a loop device, and drives
 * the kernel's fscrypt ioctls on it. The constructor works step by step and keeps the first failed
 * command in m_sProblem; an empty m_sProblem is what counts as mounted. AddKey hands back the
 * identifier that SetPolicy then puts on a folder and that RemoveKey takes. ImageContains looks
 * underneath the mount, at the bytes that reached the image.
 */
#include "ext4_volume.h"

#include "mount_sandbox.h"

#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kirvo::test {
namespace {

// An empty result means success, so it can be assigned straight to m_sProblem. The command's own
// output is discarded.
std::string Run(const std::string& sCommand) {
    const int nStatus = std::system((sCommand + " >/dev/null 2>&1").c_str());
    return nStatus == 0 ? std::string() : "`" + sCommand + "` failed";
}

} // namespace

Ext4Volume::Ext4Volume(unsigned nMiB) {
    // Leaving early keeps m_sScratch empty, which tells the destructor that there is nothing to
    // delete.
    if (!IsMountSandboxReady()) {
        m_sProblem = MountSandboxProblem();
        return;
    }
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    std::string sTemplate = (std::filesystem::temp_directory_path() / "kirvo-ext4-XXXXXX").string();
    if (mkdtemp(sTemplate.data()) == nullptr) {
        m_sProblem = std::string("making a temporary directory: ") + std::strerror(errno);
        return;
    }
    m_sScratch = sTemplate;
    m_sImage = m_sScratch + "/image";
    m_sMount = m_sScratch + "/mnt";
    std::filesystem::create_directory(m_sMount);
    m_sProblem = Run("truncate -s " + std::to_string(nMiB) + "M " + m_sImage);
    if (m_sProblem.empty()) {
        // Without the encrypt feature the filesystem would refuse encryption policies.
        m_sProblem = Run("mkfs.ext4 -q -F -O encrypt -b 4096 " + m_sImage);
    }
    if (m_sProblem.empty()) {
        m_sProblem = Run("mount -o loop,noatime " + m_sImage + " " + m_sMount);
    }
    if (m_sProblem.empty()) {
        m_nRoot = open(m_sMount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
}

Ext4Volume::~Ext4Volume() {
    if (m_nRoot >= 0) {
        close(m_nRoot);
    }
    // The root descriptor has to be closed by now, as an open one keeps the mount busy and a plain
    // unmount then fails. The scratch folder goes last, because the image and the mount point lie
    // in it.
    if (IsMounted()) {
        umount2(m_sMount.c_str(), 0);
    }
    if (!m_sScratch.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_sScratch, error);
    }
}

std::optional<KeyIdentifier> Ext4Volume::AddKey(std::uint8_t nSeed) const {
    // The kernel's structure ends in an array without a size, so the 64 key bytes need room behind
    // it. The vector starts zeroed, as the reserved fields must be.
    std::vector<std::uint8_t> arg(sizeof(fscrypt_add_key_arg) + 64);
    auto* pArg = reinterpret_cast<fscrypt_add_key_arg*>(arg.data());
    pArg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    pArg->raw_size = 64;
    for (std::size_t i = 0; i < 64; ++i) {
        // The cast keeps the low 8 bits: seed 9 starts at 279 - 256 = 23.
        pArg->raw[i] = static_cast<std::uint8_t>(nSeed * 31 + i);
    }
    if (ioctl(m_nRoot, FS_IOC_ADD_ENCRYPTION_KEY, pArg) != 0) {
        return std::nullopt;
    }
    KeyIdentifier id;
    // The kernel derives the identifier from the key and writes it back into the argument.
    std::memcpy(id.data(), pArg->key_spec.u.identifier, id.size());
    return id;
}

bool Ext4Volume::RemoveKey(const KeyIdentifier& id) const {
    fscrypt_remove_key_arg arg{};
    arg.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(arg.key_spec.u.identifier, id.data(), id.size());
    return ioctl(m_nRoot, FS_IOC_REMOVE_ENCRYPTION_KEY, &arg) == 0;
}

bool Ext4Volume::ImageContains(const std::string& sBytes) const {
    // Written data may still be only in memory, and the image would not show it yet.
    syncfs(m_nRoot);
    const int nFd = open(m_sImage.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) {
        return false;
    }
    // Read in overlapping chunks so that a match across a boundary is seen.
    std::vector<char> buffer((8 << 20) + sBytes.size());
    std::size_t nKept = 0;
    bool bFound = false;
    for (;;) {
        const ssize_t nRead = read(nFd, buffer.data() + nKept, buffer.size() - nKept);
        if (nRead <= 0) {
            break;
        }
        const std::size_t nHave = nKept + static_cast<std::size_t>(nRead);
        if (memmem(buffer.data(), nHave, sBytes.data(), sBytes.size()) != nullptr) {
            bFound = true;
            break;
        }
        // For 5 bytes sought, the last 4 are carried over: a match across the boundary has at most
        // 4 bytes before it.
        nKept = std::min(nHave, sBytes.size() - 1);
        std::memmove(buffer.data(), buffer.data() + nHave - nKept, nKept);
    }
    close(nFd);
    return bFound;
}

bool SetPolicy(int nFolder, const KeyIdentifier& id) {
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    std::memcpy(policy.master_key_identifier, id.data(), id.size());
    return ioctl(nFolder, FS_IOC_SET_ENCRYPTION_POLICY, &policy) == 0;
}

bool HasPolicy(int nFolder) {
    fscrypt_get_policy_ex_arg arg{};
    // Tells the kernel how much room there is for the policy. Any failure, not just a missing
    // policy, reads as false.
    arg.policy_size = sizeof arg.policy;
    return ioctl(nFolder, FS_IOC_GET_ENCRYPTION_POLICY_EX, &arg) == 0;
}

bool IsEncrypted(const std::string& sDir) {
    const int nFd = open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool bEncrypted = nFd >= 0 && HasPolicy(nFd);
    if (nFd >= 0) {
        close(nFd);
    }
    return bEncrypted;
}

std::set<std::string> Names(const std::string& sDir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sDir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

} // namespace kirvo::test
