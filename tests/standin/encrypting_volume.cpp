/*
 * Mounts a fresh filesystem on a test's folder, tells what lies beneath the back end that encrypts
 * there, and builds and lists the trees a test puts on it. Make chooses the class by the engine's
 * back end; when a step fails it returns null and leaves the reason in sWhyNot. The two classes
 * answer the same questions from different evidence: one from an encrypted volume's image and the
 * policies on its folders, the other from its own image or, on tmpfs, from the cipher files. The
 * returned object holds what was mounted, so a test keeps it for as long as it uses the folder.
 */
#include "encrypting_volume.h"

#include "encrypted_volume.h"
#include "ext4_volume.h"
#include "mount_lines.h"
#include "tree_manifest.h"

#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace standin_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCoversFolder = ".torbixd-covers";

bool Quiet(const std::string& sCommand) {
    return std::system((sCommand + " >/dev/null 2>&1").c_str()) == 0;
}

// Empty when the kernel encrypts the filesystem at sDir, else why not.
std::string KernelEncrypts(const std::string& sDir) {
    const int nDir = ::open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDir < 0) {
        return std::strerror(errno);
    }
    fscrypt_get_policy_ex_arg argument{};
    // The size goes both ways: the kernel reads here how much room there is for the policy, and
    // writes back how much it used.
    argument.policy_size = sizeof argument.policy;
    const int nResult = ::ioctl(nDir, FS_IOC_GET_ENCRYPTION_POLICY_EX, &argument);
    // Kept before close, which may set errno itself.
    const int nError = errno;
    ::close(nDir);
    // ENODATA: the root has no policy, which is what a filesystem that encrypts answers.
    return nResult != 0 && nError == ENODATA
               ? ""
               : "this kernel does not encrypt ext4 (" + std::string(std::strerror(nError)) + ")";
}

class FscryptVolume : public EncryptingVolume {
public:
    FscryptVolume(kirvo_cli::EncryptedVolume volume, std::string sDir)
        : m_volume(std::move(volume)), m_sDir(std::move(sDir)) {}
    bool Holds(const std::string& sText) const override {
        // The image is searched only after a flush that succeeded; a failed one gives false at
        // once.
        return m_volume.Flush() && m_volume.ImageHolds(sText);
    }
    bool SeesPlainFiles() const override { return true; }
    bool KeepsFreedBlocks() const override { return false; }
    std::size_t LockedEntries(std::size_t nPlain) const override { return nPlain; }
    bool LockedFilesFailToOpen() const override { return true; }
    int LockedWriteError() const override { return ENOKEY; }
    std::size_t CoverMarks() const override {
        std::size_t nCount = 0;
        // Only folders directly under the root are looked at; one covered deeper down adds nothing
        // to the count.
        for (const auto& entry : fs::directory_iterator(m_sDir)) {
            nCount += entry.is_directory() && kirvo::test::IsEncrypted(entry.path()) ? 1 : 0;
        }
        return nCount;
    }

private:
    kirvo_cli::EncryptedVolume m_volume;
    std::string m_sDir;
};

// tmpfs, or an image of its own loop-mounted on the folder.
class GocryptfsVolume : public EncryptingVolume {
public:
    GocryptfsVolume(const std::string& sType, const std::string& sDir, const std::string& sImage)
        : m_sType(sType), m_sDir(sDir), m_sImage(sType == "tmpfs" ? "" : sImage) {
        // An empty m_sImage means tmpfs from here on: Holds and SeesPlainFiles choose by it too.
        if (m_sImage.empty()) {
            m_bMounted = ::mount("tmpfs", sDir.c_str(), "tmpfs", 0, "mode=0755") == 0;
            m_sProblem = m_bMounted ? "" : std::strerror(errno);
            return;
        }
        // xfs takes no less than 300 MiB; the image is sparse.
        if (!Quiet("truncate -s 320M " + m_sImage) || !Quiet("mkfs." + sType + " -q " + m_sImage)) {
            m_sProblem = "mkfs." + sType + " failed (is it installed?)";
        } else if (!Quiet("mount -o loop " + m_sImage + " " + sDir)) {
            m_sProblem = "no loop device to mount the " + sType + " image";
        } else {
            // Set only once truncate, mkfs and mount have all succeeded, because the destructor
            // detaches the folder on the strength of it.
            m_bMounted = true;
        }
    }
    // The views first: a filesystem with a view still mounted below cannot go.
    ~GocryptfsVolume() override {
        UnmountViews();
        // After a failed mount the folder carries nothing of this object's, and detaching could
        // take off somebody else's mount. MNT_DETACH removes the mount from the tree even while a
        // file on it is still open.
        if (m_bMounted) {
            ::umount2(m_sDir.c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return m_bMounted; }
    const std::string& Problem() const { return m_sProblem; }

    bool Holds(const std::string& sText) const override {
        ::sync();
        if (!m_sImage.empty()) {
            // The whole image comes into memory for one search, its holes read as zeros: 320 MiB a
            // call.
            return ReadAll(m_sImage).find(sText) != std::string::npos;
        }
        // With no covers folder the iterator is at its end from the start, so the answer is false
        // and not an exception.
        std::error_code error;
        for (const auto& entry :
             fs::recursive_directory_iterator(m_sDir + "/" + kCoversFolder, error)) {
            if (entry.is_regular_file() && ReadAll(entry.path()).find(sText) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    bool SeesPlainFiles() const override { return !m_sImage.empty(); }
    bool KeepsFreedBlocks() const override { return m_sType == "btrfs"; }
    // A folder of three plain files gives five here, and three on the fscrypt volume.
    std::size_t LockedEntries(std::size_t nPlain) const override { return nPlain + 2; }
    bool LockedFilesFailToOpen() const override { return false; }
    int LockedWriteError() const override { return EROFS; }
    std::size_t CoverMarks() const override {
        std::size_t nCount = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_sDir + "/" + kCoversFolder, error)) {
            nCount += entry.is_directory() ? 1 : 0;
        }
        return nCount;
    }

private:
    // Every view and placeholder still mounted below the folder.
    void UnmountViews() const { UnmountAllBelow(m_sDir); }

    std::string m_sType, m_sDir, m_sImage, m_sProblem;
    bool m_bMounted = false;
};

} // namespace

std::string EngineName(const testing::TestParamInfo<Engine>& info) {
    return std::string(info.param.pszBackend) + "_" + info.param.pszFilesystem;
}

// GoogleTest finds this through the argument's namespace, so it has to stay in the one that
// declares Engine.
void PrintTo(const Engine& engine, std::ostream* pOut) {
    *pOut << engine.pszBackend << " on " << engine.pszFilesystem;
}

std::unique_ptr<EncryptingVolume> EncryptingVolume::Make(const Engine& engine,
                                                         const std::string& sDir,
                                                         const std::string& sImage,
                                                         std::string& sWhyNot) {
    if (std::string(engine.pszBackend) == "fscrypt") {
        if (sWhyNot = kirvo_cli::EncryptedVolumeProblem(); !sWhyNot.empty()) {
            sWhyNot = "needs an encrypted loop-mounted volume: " + sWhyNot;
            return nullptr;
        }
        // Room for a tree and its converted copy side by side; the image is sparse.
        auto made = kirvo_cli::EncryptedVolume::Make(sImage, sDir, 128);
        // The result is either the volume or the text that says why there is none.
        if (auto* pWhy = std::get_if<std::string>(&made)) {
            sWhyNot = "cannot make the encrypted loop-mounted volume: " + *pWhy;
            return nullptr;
        }
        // The volume moves into its object before the kernel is asked, so a refusal below destroys
        // it on the way out.
        auto volume = std::make_unique<FscryptVolume>(
            std::move(std::get<kirvo_cli::EncryptedVolume>(made)), sDir);
        if (sWhyNot = KernelEncrypts(sDir); !sWhyNot.empty()) {
            return nullptr;
        }
        return volume;
    }
    // "command -v" is built into the shell, which Quiet goes through; it looks the program up
    // without running it.
    if (!Quiet("command -v gocryptfs") || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        sWhyNot = "needs the gocryptfs program and /dev/fuse";
        return nullptr;
    }
    auto volume = std::make_unique<GocryptfsVolume>(engine.pszFilesystem, sDir, sImage);
    // The constructor cannot return a failure, so it is asked for here. An object that did not
    // mount unmounts nothing of its own when it goes.
    if (!volume->Mounted()) {
        sWhyNot = "needs a " + std::string(engine.pszFilesystem) + " volume: " + volume->Problem();
        return nullptr;
    }
    return volume;
}

std::set<std::string> UserNames(const std::string& sVolume) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sVolume)) {
        const std::string sName = entry.path().filename().string();
        if (sName != "lost+found" && sName != kCoversFolder) {
            names.insert(sName);
        }
    }
    return names;
}

bool HoldsAJournal(const std::string& sState) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sState, error)) {
        // Matches anywhere in the name, whatever stands before or after it.
        if (entry.path().filename().string().find(".conversion") != std::string::npos) {
            return true;
        }
    }
    return false;
}

void MakeTree(const std::string& sTop, int nFiles) {
    fs::create_directories(sTop + "/sub/deeper");
    // Even numbers go to the top and odd ones to sub: three files give f0.txt, sub/f1.txt and
    // f2.txt. At least one is needed, for the hard link below is made to f0.txt.
    for (int n = 0; n < nFiles; ++n) {
        std::ofstream(sTop + (n % 2 ? "/sub/f" : "/f") + std::to_string(n) + ".txt")
            << "the words of converted file " << n << ", 7c1e " << std::string(64 << 10, 'w');
    }
    std::ofstream(sTop + "/sub/deeper/secret.txt") << "the secret words, 3a9d";
    // The target is relative to the link's own folder, so the link still resolves after the whole
    // tree is moved or copied.
    fs::create_symlink("deeper/secret.txt", sTop + "/sub/link");
    fs::create_hard_link(sTop + "/f0.txt", sTop + "/sub/deeper/hard.txt");
    // Giving a folder away needs root. A failed ASSERT returns from this function only, not from
    // the test that called it.
    ASSERT_EQ(::chown((sTop + "/sub").c_str(), 1234, 5678), 0);
}

std::string Manifest(const std::string& sTop) {
    std::string sOut = kirvo::test::TreeManifest(sTop);
    // xfs shows each ACL a second time, in its own stored form, which a view does not.
    for (const char* pszLeftOut : {" atime ", " x:trusted.torbixd.user_blob=",
                                   " x:trusted.SGI_ACL_FILE=", " x:trusted.SGI_ACL_DEFAULT="}) {
        const std::size_t nMark = std::strlen(pszLeftOut);
        // Each mark starts with a space, so the end of its value is looked for past the mark. "a
        // atime 12.5 b" has the mark at 1, seven long; the next space is at 12, and "a b" is left.
        // Each turn removes one mark, which ends the loop.
        for (std::size_t nAt; (nAt = sOut.find(pszLeftOut)) != std::string::npos;) {
            sOut.erase(nAt, sOut.find_first_of(" \n", nAt + nMark) - nAt);
        }
    }
    return sOut;
}

std::string ReadAll(const std::string& sPath) {
    // A file that cannot be opened reads as an empty string, with no error raised.
    std::ifstream file(sPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

} // namespace standin_test
