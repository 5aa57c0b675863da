// A small ext4 image with the encryption feature, loop-mounted in this process's own
// mount namespace: a volume where torbixd's fscrypt back end really encrypts. The demo
// and the tests share it.
#pragma once

#include <string>
#include <variant>

namespace kirvo_cli {

// Why this process cannot make one: empty when it can (root, a loop control device,
// mkfs.ext4 and mount at hand).
std::string EncryptedVolumeProblem();

// Moves this process, which must have one thread only, into a mount namespace of its
// own in which every mount is private: what it mounts is seen by it and its children
// alone, and goes when they are gone. Empty on success, else why not.
std::string EnterPrivateMountNamespace();

// The text of a file, with the error that reading it met in nError (0 when none): a file
// in a locked folder is refused (ENOKEY), which is what there is to see.
std::string ReadText(const std::string& sPath, int& nError);

class EncryptedVolume {
public:
    // Makes the image file sImage (nMebibytes large) and mounts it on the existing
    // directory sMountPoint; or why not.
    static std::variant<EncryptedVolume, std::string>
    Make(const std::string& sImage, const std::string& sMountPoint, int nMebibytes = 32);
    EncryptedVolume(EncryptedVolume&& other) noexcept;
    EncryptedVolume& operator=(EncryptedVolume&&) = delete;
    EncryptedVolume(const EncryptedVolume&) = delete;
    ~EncryptedVolume(); // unmounts; the loop device goes with the mount

    const std::string& Image() const { return m_sImage; }
    const std::string& MountPoint() const { return m_sMountPoint; }
    // Writes every dirty page of the volume to the image; false when that fails.
    bool Flush() const;
    // Whether the image's raw bytes hold svText anywhere.
    bool ImageHolds(const std::string& sText) const;

private:
    EncryptedVolume(std::string sImage, std::string sMountPoint)
        : m_sImage(std::move(sImage)), m_sMountPoint(std::move(sMountPoint)) {}
    std::string m_sImage;
    std::string m_sMountPoint; // empty once moved from
};

} // namespace kirvo_cli
