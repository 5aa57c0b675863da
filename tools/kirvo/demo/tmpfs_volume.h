// A tmpfs mounted in this process's own mount namespace, for the demo where no ext4 image
// with the encryption feature can be had: torbixd's gocryptfs back end encrypts there.
#pragma once

#include <string>
#include <variant>

namespace kirvo_cli {

// Why gocryptfs cannot serve here: empty when it can (root, the gocryptfs program on the
// PATH, /dev/fuse).
std::string GocryptfsProblem();

class TmpfsVolume {
public:
    // Mounts a tmpfs on the existing directory sMountPoint; or why not.
    static std::variant<TmpfsVolume, std::string> Make(const std::string& sMountPoint);
    TmpfsVolume(TmpfsVolume&& other) noexcept;
    TmpfsVolume& operator=(TmpfsVolume&&) = delete;
    TmpfsVolume(const TmpfsVolume&) = delete;
    ~TmpfsVolume(); // unmounts, with every view still mounted on it

    const std::string& MountPoint() const { return m_sMountPoint; }
    // Whether a file of torbixd's covers folder on it holds sText: what is stored of a
    // covered file, which tmpfs keeps in memory, not on a disk.
    bool CoversHold(const std::string& sText) const;

private:
    explicit TmpfsVolume(std::string sMountPoint) : m_sMountPoint(std::move(sMountPoint)) {}
    std::string m_sMountPoint; // empty once moved from
};

} // namespace kirvo_cli
