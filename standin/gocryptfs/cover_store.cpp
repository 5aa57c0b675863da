/*
 * Keeps a volume's covers on disk: one folder with the salt and a cipher folder for each cover,
 * whose facts are held in extended attributes. Open reads the salt, or draws one in memory when
 * there is no covers folder to use; the folder is then made later, by Ready or Make through
 * MakeCoversFolder, which writes that same salt. The other calls work from the open descriptor
 * m_covers and find nothing until it is valid. What Make writes as attributes is what Read, and
 * List through it, turn back into a CipherFolder.
 */
#include "gocryptfs/cover_store.h"

#include "base/open_beneath.h"
#include "protocol/status_codes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace torbixd {
namespace {

constexpr const char* kSaltFile = "salt";
constexpr const char* kFolderAttribute = "trusted.torbixd.folder";
constexpr const char* kKeyAttribute = "trusted.torbixd.key";
constexpr const char* kBlobAttribute = "trusted.torbixd.user_blob";

Refusal Failed(const std::string& sWhat, int nError) {
    return {kirvo::status::ERROR_GEN_FAILURE, sWhat + ": " + std::strerror(nError)};
}

// An absent attribute, an empty one, a value over 4096 bytes and a failed read all come back as
// the empty string, so to the callers empty means not there. The length comes from fgetxattr, as a
// value carries no closing zero.
std::string Attribute(int nFd, const char* pszName) {
    char szValue[4096];
    const ssize_t nLength = ::fgetxattr(nFd, pszName, szValue, sizeof szValue);
    return nLength > 0 ? std::string(szValue, static_cast<std::size_t>(nLength)) : std::string();
}

// The covers folder must be root's and closed to everyone else: one that a user made in
// its place (on a volume whose root anyone may write, /tmp) is never used.
MessageResult<UniqueFd> OpenCovers(int nVolumeRoot) {
    UniqueFd covers = OpenDirectoryBeneath(nVolumeRoot, kCoversFolder);
    if (!covers.Valid()) {
        // The bare errno text, with nothing added: Open compares it with the text of ENOENT to
        // tell a folder that is not there from one that cannot be used.
        return Unexpected(std::string(std::strerror(errno)));
    }
    struct stat status {};
    // Checked on the open descriptor, so that what was checked is what is used afterwards. 077 are
    // the bits of group and others: 0700 passes, while 0750 leaves 050 and is refused.
    if (::fstat(covers.Get(), &status) != 0 || status.st_uid != 0 || (status.st_mode & 077) != 0) {
        return Unexpected(std::string(kCoversFolder) + " is not root's alone, so not torbixd's");
    }
    return covers;
}

} // namespace

std::string PlantedCovers(int nVolumeRoot) {
    struct stat status {};
    // The entry itself is examined, not what a link points to; otherwise a link to a folder of
    // root's would pass as one. A failed call, as when nothing is there, counts as nothing
    // planted.
    if (::fstatat(nVolumeRoot, kCoversFolder, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};
    }
    const std::string sWhat = std::string(kCoversFolder) + " at the volume's root ";
    if (S_ISLNK(status.st_mode)) {
        return sWhat + "is a symbolic link";
    }
    if (!S_ISDIR(status.st_mode)) {
        return sWhat + "is not a folder";
    }
    if (status.st_uid != 0) {
        return sWhat + "belongs to uid " + std::to_string(status.st_uid);
    }
    // A folder of root's whose mode is too open ends here too, as empty. OpenCovers refuses it,
    // and Open then fails instead of taking the volume for one without covers.
    return {};
}

MessageResult<CoverStore> CoverStore::Open(int nVolumeRoot) {
    auto covers = OpenCovers(nVolumeRoot);
    VolumeSalt salt{};
    if (!covers) {
        // Whoever may write the volume's root may put an entry under the name: torbixd
        // never made it, so it holds no covers, and only covering waits for it to go.
        if (covers.error() != std::strerror(ENOENT) && PlantedCovers(nVolumeRoot).empty()) {
            return Unexpected("its " + std::string(kCoversFolder) +
                              " cannot be used: " + covers.error());
        }
        // Drawn now, so that Salt() already gives the value keys are derived with. The false
        // handed on below makes MakeCoversFolder write this very salt with the first cover.
        randombytes_buf(salt.data(), salt.size());
        return CoverStore(nVolumeRoot, UniqueFd(), salt, false);
    }
    const UniqueFd file(::openat(covers->Get(), kSaltFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid() ||
        ::read(file.Get(), salt.data(), salt.size()) != static_cast<ssize_t>(salt.size())) {
        // No new salt is drawn in its place: the covers there were made with keys from the old
        // one, and another salt would not lead back to them.
        return Unexpected(std::string(kCoversFolder) + "/" + kSaltFile +
                          " is missing or short: no key opens its covers");
    }
    return CoverStore(nVolumeRoot, std::move(*covers), salt, true);
}

Result<void> CoverStore::MakeCoversFolder() {
    // A folder already there is no failure at this point; OpenCovers below decides whether it may
    // be used, and so catches a planted one.
    if (::mkdirat(m_nVolumeRoot, kCoversFolder, 0700) != 0 && errno != EEXIST) {
        return Failed(std::string(kCoversFolder) + " cannot be made", errno);
    }
    auto covers = OpenCovers(m_nVolumeRoot);
    if (!covers) {
        const std::string sPlanted = PlantedCovers(m_nVolumeRoot);
        return Refusal{kirvo::status::ERROR_ACCESS_DENIED,
                       sPlanted.empty() ? covers.error()
                                        : sPlanted + ", not torbixd's: no folder of this volume "
                                                     "is covered until it is removed"};
    }
    if (!m_bSaltWritten) {
        // O_EXCL makes an existing salt file an error, so a salt that covers may depend on is not
        // overwritten. The file is synced, then the folder that names it, before a cover rests on
        // them.
        const UniqueFd file(::openat(covers->Get(), kSaltFile,
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.Valid() ||
            ::write(file.Get(), m_salt.data(), m_salt.size()) !=
                static_cast<ssize_t>(m_salt.size()) ||
            ::fsync(file.Get()) != 0) {
            return Failed("the volume's salt cannot be written", errno);
        }
        ::fsync(covers->Get());
        m_bSaltWritten = true;
    }
    // Set last: Ready and Make take a valid m_covers as the sign that both the folder and its salt
    // are in place.
    m_covers = std::move(*covers);
    return {};
}

Result<void> CoverStore::Ready() {
    if (m_covers.Valid()) {
        return {};
    }
    return MakeCoversFolder();
}

Result<CipherFolder> CoverStore::Make(const std::string& sFolder, std::uint32_t nKey,
                                      std::span<const std::uint8_t> blob) {
    if (!m_covers.Valid()) {
        if (auto made = MakeCoversFolder(); !made) {
            return made.error();
        }
    }
    // 16 random bytes become 32 hex digits, and the buffer has 2 * 16 + 1 = 33 places for the
    // closing zero. List and CipherNameOf count on the 32.
    std::uint8_t random[16];
    randombytes_buf(random, sizeof random);
    char szName[2 * sizeof random + 1];
    sodium_bin2hex(szName, sizeof szName, random, sizeof random);
    if (::mkdirat(m_covers.Get(), szName, 0700) != 0) {
        return Failed("the cipher folder cannot be made", errno);
    }
    const UniqueFd cipher = OpenCipher(szName);
    const std::string sKey = std::to_string(nKey);
    if (!cipher.Valid() ||
        ::fsetxattr(cipher.Get(), kFolderAttribute, sFolder.data(), sFolder.size(), 0) != 0 ||
        ::fsetxattr(cipher.Get(), kKeyAttribute, sKey.data(), sKey.size(), 0) != 0 ||
        ::fsetxattr(cipher.Get(), kBlobAttribute, blob.data(), blob.size(), 0) != 0) {
        // Kept before Remove, whose own system calls may change errno.
        const int nError = errno;
        Remove(szName);
        return Failed("the cipher folder cannot be given its attributes", nError);
    }
    return CipherFolder{szName, sFolder, nKey};
}

UniqueFd CoverStore::OpenCipher(const std::string& sName) const {
    if (!m_covers.Valid()) {
        // Callers report errno after an invalid result, so this case sets it as a failed open
        // would.
        errno = ENOENT;
        return UniqueFd();
    }
    return OpenDirectoryBeneath(m_covers.Get(), sName);
}

std::optional<CipherFolder> CoverStore::Read(const std::string& sName) const {
    const UniqueFd cipher = OpenCipher(sName);
    if (!cipher.Valid()) {
        return std::nullopt;
    }
    const std::string sFolder = Attribute(cipher.Get(), kFolderAttribute);
    const std::string sKey = Attribute(cipher.Get(), kKeyAttribute);
    // A folder whose making stopped before these two attributes were set is no cover. Digits
    // alone, ten at most, keep stoull from throwing; the largest key number, 4294967295, has ten.
    if (sFolder.empty() || sFolder[0] != '/' || sKey.empty() ||
        sKey.find_first_not_of("0123456789") != std::string::npos || sKey.size() > 10) {
        return std::nullopt;
    }
    return CipherFolder{sName, sFolder, static_cast<std::uint32_t>(std::stoull(sKey))};
}

std::vector<CipherFolder> CoverStore::List() const {
    std::vector<CipherFolder> folders;
    if (!m_covers.Valid()) {
        return folders;
    }
    // Opened anew because closedir closes the descriptor it was given, and m_covers must outlive
    // the listing. A new open also has a read position of its own, which a dup would share.
    const int nCopy = ::openat(m_covers.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* pDir = nCopy >= 0 ? ::fdopendir(nCopy) : nullptr;
    if (pDir == nullptr) {
        if (nCopy >= 0) {
            ::close(nCopy);
        }
        return folders;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        // Passes over ".", ".." and "salt" by their length; Read judges the rest.
        if (std::strlen(pEntry->d_name) == 32) {
            if (auto folder = Read(pEntry->d_name)) {
                folders.push_back(std::move(*folder));
            }
        }
    }
    ::closedir(pDir);
    return folders;
}

Result<void> CoverStore::SetBlob(const std::string& sName,
                                 std::span<const std::uint8_t> blob) const {
    const UniqueFd cipher = OpenCipher(sName);
    if (!cipher.Valid() ||
        ::fsetxattr(cipher.Get(), kBlobAttribute, blob.data(), blob.size(), 0) != 0) {
        return Failed("the user blob cannot be kept", errno);
    }
    return {};
}

void CoverStore::Remove(const std::string& sName) const {
    // The covers folder is root's alone: no link in it was put there by anyone else.
    std::error_code error;
    // The path starts from the open descriptor, so the removal stays in this covers folder even if
    // it was renamed. Failures land in error instead of being thrown.
    std::filesystem::remove_all("/proc/self/fd/" + std::to_string(m_covers.Get()) + "/" + sName,
                                error);
}

// The name is used as a path below the covers folder, so a value that is not exactly 32 lower-case
// hex digits counts as none: nothing with a '/' or ".." gets through.
std::string CipherNameOf(int nFolder) {
    const std::string sName = Attribute(nFolder, kCipherAttribute);
    return sName.size() == 32 && sName.find_first_not_of("0123456789abcdef") == std::string::npos
               ? sName
               : std::string();
}

} // namespace torbixd
