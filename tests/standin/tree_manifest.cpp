/*
 * Writes a directory tree as sorted text so that two trees can be compared as strings.
 * TreeManifest gathers the relative paths, sorts them and has Line describe each entry, with
 * FileData adding the content of regular files and Xattrs the extended attributes. One map of
 * inode numbers passes through all the Line calls, so a later name of a hard-linked file points to
 * the first one. Symbolic links are described, not followed.
 */
#include "tree_manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace kirvo::test {
namespace {

std::string Hex(const void* pBytes, std::size_t nSize) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < nSize; ++i) {
        const auto b = static_cast<const unsigned char*>(pBytes)[i];
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return text;
}

std::string Xattrs(const std::string& sPath) {
    std::vector<char> names(65536);
    // The "l" calls read the attributes of a symbolic link itself. Linux caps both the name list
    // and a single value at 65536 bytes, so these buffers are large enough.
    const ssize_t nNames = llistxattr(sPath.c_str(), names.data(), names.size());
    if (nNames < 0) {
        // A filesystem without extended attributes gives the same text as an entry that has none.
        return errno == ENOTSUP ? "" : " xattr-error";
    }
    std::vector<std::string> sorted;
    // The names lie end to end, each closed by a null byte: for "user.a" and "user.b" nAt goes 0,
    // 7, 14. They are sorted because the kernel promises no order.
    for (ssize_t nAt = 0; nAt < nNames;) {
        sorted.emplace_back(names.data() + nAt);
        nAt += static_cast<ssize_t>(sorted.back().size()) + 1;
    }
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const std::string& sName : sorted) {
        std::vector<char> value(65536);
        const ssize_t nValue = lgetxattr(sPath.c_str(), sName.c_str(), value.data(), value.size());
        text += " x:" + sName + "=" +
                (nValue < 0 ? "error" : Hex(value.data(), static_cast<std::size_t>(nValue)));
    }
    return text;
}

std::string FileData(const std::string& sPath, off_t nSize) {
    const int nFd = open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (nFd < 0) {
        return " data-error";
    }
    std::string text = " data";
    // Lists the data ranges between holes: 12288 bytes with a hole in the middle 4096 give "0-4096
    // 8192-12288". SEEK_DATA fails when only a hole is left, which ends the list, and SEEK_HOLE
    // answers with the file's end when no hole follows.
    for (off_t nAt = 0; nAt < nSize;) {
        const off_t nData = lseek(nFd, nAt, SEEK_DATA);
        if (nData < 0) {
            break;
        }
        const off_t nHole = lseek(nFd, nData, SEEK_HOLE);
        text += " " + std::to_string(nData) + "-" + std::to_string(nHole);
        nAt = nHole;
    }
    // The seeks above moved the offset, and the digest has to start from the first byte.
    lseek(nFd, 0, SEEK_SET);
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    std::vector<unsigned char> buffer(1 << 20);
    ssize_t nRead;
    // nRead outlives the loop: 0 means the end was reached, and a negative value turns the result
    // into "read-error" instead of a digest of part of the file.
    while ((nRead = read(nFd, buffer.data(), buffer.size())) > 0) {
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(nRead));
    }
    close(nFd);
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash_final(&state, digest, sizeof digest);
    return text + (nRead < 0 ? " read-error" : " blake2b " + Hex(digest, sizeof digest));
}

std::string Line(const std::string& sPath, const std::string& sShown,
                 std::map<ino_t, std::string>& links) {
    struct stat st {};
    // The times are taken before FileData reads the file, since reading may move the access time.
    if (lstat(sPath.c_str(), &st) != 0) {
        return sShown + " error " + std::strerror(errno);
    }
    std::ostringstream line;
    line << sShown << " mode " << std::oct << st.st_mode << std::dec << " owner " << st.st_uid
         << ":" << st.st_gid << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
         << " atime " << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec;
    // Directories are left out because their link count can reflect subdirectories, not further
    // names.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        // emplace() does nothing when the inode is already known, so the map keeps the first path
        // and bFirst is false for later ones.
        const auto [it, bFirst] = links.emplace(st.st_ino, sShown);
        line << " links " << st.st_nlink << (bFirst ? "" : " same-as " + it->second);
    }
    if (S_ISREG(st.st_mode)) {
        line << " size " << st.st_size << FileData(sPath, st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t nLength = readlink(sPath.c_str(), target.data(), target.size());
        // readlink() adds no null byte, so the length it returns sets the string's size; a failure
        // leaves the target empty.
        target.resize(nLength < 0 ? 0 : static_cast<std::size_t>(nLength));
        line << " target " << target;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        line << " rdev " << major(st.st_rdev) << "," << minor(st.st_rdev);
    }
    line << Xattrs(sPath);
    return line.str();
}

} // namespace

std::string TreeManifest(const std::string& sTop) {
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) {
        return "error sodium_init";
    }
    std::vector<std::string> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(sTop, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            return "error walking: " + error.message();
        }
        // Relative paths keep the location of the top out of the text, so trees in different
        // places can compare equal.
        paths.push_back(it->path().lexically_relative(sTop).string());
    }
    // An error can leave the iterator at its end, which stops the loop before the check inside it
    // runs.
    if (error) {
        return "error walking: " + error.message();
    }
    // Walking order is unspecified. Sorting fixes the order of the lines and also which name of a
    // hard-linked file comes first.
    std::sort(paths.begin(), paths.end());
    std::map<ino_t, std::string> links;
    std::string text = Line(sTop, ".", links) + "\n";
    for (const std::string& sPath : paths) {
        text += Line(sTop + "/" + sPath, sPath, links) + "\n";
    }
    return text;
}

} // namespace kirvo::test
