/*
 * Keeps bindings as files in one directory, which Open checks once and then holds as a descriptor.
 * The other methods work relative to that descriptor, so they stay in the directory that was
 * checked even if its path is later renamed. A descriptor of -1 stands for a directory not made
 * yet, which reads as holding no bindings; Write needs a store with a real one. The methods do not
 * check names themselves, so callers pass new names through BadBindingName first.
 */
#include "binding_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kirvo_cli {
namespace {

constexpr const char* kDefaultDir = "/etc/kirvo/bindings";

// Call it straight after the failing call, before another one can change errno.
std::string Errno() {
    return std::strerror(errno);
}

// Opens the directory without following a link in its last part, making it when asked.
int OpenDir(const std::string& sDir, bool bCreate) {
    // The results of mkdir are not looked at: a directory already there is fine, and a real
    // failure shows in the open below. Only the default path gets its parent made.
    if (bCreate) {
        if (sDir == kDefaultDir) {
            ::mkdir("/etc/kirvo", 0755);
        }
        ::mkdir(sDir.c_str(), 0700);
    }
    return ::open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

std::optional<std::string> BadBindingName(const std::string& sName) {
    if (sName.empty() || sName.size() > kMaxBindingNameBytes) {
        return "a binding's name has 1 to " + std::to_string(kMaxBindingNameBytes) + " characters";
    }
    // Refusing a leading '.' rules out "." and "..", and keeps names apart from the ".new-"
    // temporaries of Write.
    if (sName.front() == '.' || sName.front() == '-') {
        return "a binding's name does not start with '.' or '-'";
    }
    const bool bPlain = std::all_of(sName.begin(), sName.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("._-+@", c) != nullptr;
    });
    if (!bPlain) {
        return "a binding's name has only letters, digits and . _ - + @";
    }
    return std::nullopt;
}

std::variant<BindingStore, std::string> BindingStore::Open(bool bCreate) {
    const char* pszDir = std::getenv("KIRVO_BINDINGS_DIR");
    // An empty variable counts as unset.
    const std::string sDir = pszDir != nullptr && *pszDir != '\0' ? pszDir : kDefaultDir;
    const int nDir = OpenDir(sDir, bCreate);
    // Before the first bind there is no directory, and so no binding.
    if (nDir < 0 && errno == ENOENT && !bCreate) {
        return BindingStore(sDir, -1);
    }
    if (nDir < 0) {
        return "the bindings directory " + sDir + ": " + Errno();
    }
    // The opened descriptor is examined, not the path, so the directory checked is the one used.
    // Mode 0700 & 077 is 0 and passes; 0750 leaves 050 and is refused.
    struct stat status {};
    ::fstat(nDir, &status);
    // Each binding opens the key wherever its pins answer: no one else may read or
    // plant one.
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        ::close(nDir);
        return "the bindings directory " + sDir +
               " must be the user's own and shut to others (chmod 700)";
    }
    return BindingStore(sDir, nDir);
}

// Open returns its store through a variant, which moves it. Without the reset to -1 the
// temporary's destructor would close the descriptor the new store holds.
BindingStore::BindingStore(BindingStore&& other) noexcept
    : m_sDir(std::move(other.m_sDir)), m_nDir(other.m_nDir) {
    other.m_nDir = -1;
}

BindingStore::~BindingStore() {
    if (m_nDir >= 0) {
        ::close(m_nDir);
    }
}

// Anything bearing the name counts, even a dangling link, while Names lists regular files only.
bool BindingStore::Has(const std::string& sName) const {
    struct stat status {};
    return ::fstatat(m_nDir, sName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> BindingStore::Names() const {
    std::vector<std::string> names;
    // fdopendir takes its descriptor over and closedir closes it, so m_nDir itself must not be
    // given. Opening "." anew also starts from the first entry each time, where a dup would share
    // the read position.
    const int nCopy = ::openat(m_nDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* pDir = nCopy < 0 ? nullptr : ::fdopendir(nCopy);
    if (pDir == nullptr) {
        // A failed fdopendir leaves the descriptor with us to close.
        if (nCopy >= 0) {
            ::close(nCopy);
        }
        return names;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        if (!BadBindingName(pEntry->d_name) && pEntry->d_type == DT_REG) {
            names.emplace_back(pEntry->d_name);
        }
    }
    ::closedir(pDir);
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> BindingStore::Read(const std::string& sName, std::string& sWhy) const {
    const int nFile =
        m_nDir < 0 ? -1 : ::openat(m_nDir, sName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (nFile < 0) {
        // errno means something only if openat ran, hence the test of m_nDir first.
        sWhy = m_nDir < 0 || errno == ENOENT ? "there is no such binding in " + m_sDir : Errno();
        return std::nullopt;
    }
    std::string sBytes;
    char chunk[4096];
    ssize_t nRead;
    // The limit is tested before each append, so at most one chunk beyond it is held. A file of
    // exactly 1048576 bytes is accepted.
    while ((nRead = ::read(nFile, chunk, sizeof chunk)) > 0 && sBytes.size() <= kMaxBindingBytes) {
        sBytes.append(chunk, static_cast<std::size_t>(nRead));
    }
    // Saved because close may change errno.
    const int nError = errno;
    ::close(nFile);
    if (nRead < 0) {
        sWhy = std::strerror(nError);
        return std::nullopt;
    }
    if (sBytes.size() > kMaxBindingBytes) {
        sWhy = "damaged: longer than any binding";
        return std::nullopt;
    }
    return sBytes;
}

// The bytes go to a temporary file in the same directory, since a rename cannot cross file
// systems. Readers of the name see the old binding or the whole new one. The last fsync is for the
// directory, which records the rename.
std::optional<std::string> BindingStore::Write(const std::string& sName, const std::string& sBytes,
                                               bool bReplace) const {
    std::random_device random;
    // O_EXCL makes a clash of temporary names fail instead of overwriting a file.
    const std::string sTemporary = ".new-" + sName + "-" + std::to_string(random());
    const int nFile = ::openat(m_nDir, sTemporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nFile < 0) {
        return "cannot write in " + m_sDir + ": " + Errno();
    }
    std::size_t nDone = 0;
    // write may take fewer bytes than asked, so it goes on from nDone.
    while (nDone < sBytes.size()) {
        const ssize_t nWritten = ::write(nFile, sBytes.data() + nDone, sBytes.size() - nDone);
        if (nWritten <= 0) {
            break;
        }
        nDone += static_cast<std::size_t>(nWritten);
    }
    // Synced before the rename, so that after a crash the name does not lead to a file whose data
    // never reached the disk.
    const bool bWritten = nDone == sBytes.size() && ::fsync(nFile) == 0;
    const int nError = errno;
    ::close(nFile);
    // RENAME_NOREPLACE tests for the name and renames in one step, so a binding added meanwhile by
    // another process is not lost.
    const int nRenamed = !bWritten ? -1
                                   : ::renameat2(m_nDir, sTemporary.c_str(), m_nDir, sName.c_str(),
                                                 bReplace ? 0 : RENAME_NOREPLACE);
    if (nRenamed != 0) {
        // Takes the error of the step that failed, before unlinkat can change errno.
        const int nRenameError = bWritten ? errno : nError;
        ::unlinkat(m_nDir, sTemporary.c_str(), 0);
        return nRenameError == EEXIST
                   ? "a binding named " + sName + " is there already: bind --replace replaces it"
                   : "cannot write " + PathOf(sName) + ": " + std::strerror(nRenameError);
    }
    ::fsync(m_nDir);
    return std::nullopt;
}

// A link is removed itself, not its target, and a directory is refused.
std::optional<std::string> BindingStore::Remove(const std::string& sName) const {
    if (m_nDir < 0 || ::unlinkat(m_nDir, sName.c_str(), 0) != 0) {
        return m_nDir < 0 || errno == ENOENT
                   ? "there is no binding named " + sName + " in " + m_sDir
                   : "cannot remove " + PathOf(sName) + ": " + Errno();
    }
    ::fsync(m_nDir);
    return std::nullopt;
}

} // namespace kirvo_cli
