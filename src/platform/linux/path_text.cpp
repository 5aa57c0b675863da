/*
 * Turns a UTF-16 path into absolute UTF-8 text. FullPathText takes the kept form when the text
 * matches it; otherwise it converts the path, puts the current directory before a relative one and
 * normalises the result. It reads the kept path but doesn't replace it: that is left to callers of
 * KeepFullPath. The kept path is per thread, so it needs no lock, and a mount id has to be
 * attached after its path is kept, since keeping a path clears the id.
 */
#include "path_text.h"

#include "protocol/errno_status.h"
#include "utf.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace kirvo::platform {

namespace {

// getcwd given a null buffer returns malloc'd memory, which has to go back through free, not
// delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

DWORD CurrentDirectory(std::string& sDir) {
    const std::unique_ptr<char, FreeDeleter> pszDir(getcwd(nullptr, 0));
    if (!pszDir) {
        return kirvo::StatusFromErrno(errno);
    }
    sDir = pszDir.get();
    // A directory we could not name in UTF-16 must not turn into some other path.
    if (sDir.empty() || sDir.front() != '/' || !Utf8ToUtf16(sDir)) {
        return ERROR_NO_UNICODE_TRANSLATION;
    }
    return ERROR_SUCCESS;
}

struct KeptPath {
    std::u16string wide;
    std::string narrow;
    std::optional<std::uint64_t> nMount;
};
thread_local KeptPath t_keptPath;

} // namespace

void KeepFullPath(std::u16string_view svWide, std::string_view svNarrow) {
    t_keptPath.wide.assign(svWide);
    t_keptPath.narrow.assign(svNarrow);
    // The old id belongs to the path just replaced; left in place, KeptMountOf would report it for
    // the new one.
    t_keptPath.nMount.reset();
}

void ForgetMountOfKeptPath() {
    t_keptPath.nMount.reset();
}

void KeepMountOfKeptPath(std::uint64_t nMountId) {
    t_keptPath.nMount = nMountId;
}

std::optional<std::uint64_t> KeptMountOf(std::string_view svNarrow) {
    if (!t_keptPath.nMount || t_keptPath.narrow != svNarrow) {
        return std::nullopt;
    }
    return t_keptPath.nMount;
}

const std::string* KeptFullPath(std::u16string_view svWide) {
    // Compared as bytes, which is cheaper than unit by unit and means the same.
    const std::u16string& kept = t_keptPath.wide;
    if (kept.empty() || kept.size() != svWide.size() ||
        std::memcmp(kept.data(), svWide.data(), kept.size() * sizeof(char16_t)) != 0) {
        return nullptr;
    }
    // Points into this thread's kept path, so the next KeepFullPath changes the text behind it.
    return &t_keptPath.narrow;
}

std::string NormalizePathText(std::string_view svAbsolute) {
    // Used as a stack of views into svAbsolute: "/a/./b//../c/" pushes a and b, drops b at "..",
    // pushes c and gives "/a/c/".
    std::vector<std::string_view> parts;
    std::size_t nStart = 0;
    while (nStart < svAbsolute.size()) {
        std::size_t nEnd = svAbsolute.find('/', nStart);
        if (nEnd == std::string_view::npos) {
            nEnd = svAbsolute.size();
        }
        const std::string_view svPart = svAbsolute.substr(nStart, nEnd - nStart);
        if (svPart == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!svPart.empty() && svPart != ".") {
            parts.push_back(svPart);
        }
        nStart = nEnd + 1;
    }
    std::string sOut;
    sOut.reserve(svAbsolute.size() + 1);
    for (const std::string_view svPart : parts) {
        sOut += '/';
        sOut += svPart;
    }
    // One test for both cases, so that "/" comes out as "/" and not "//"; "/a/.." also ends here
    // with no parts left.
    if (sOut.empty() || (!svAbsolute.empty() && svAbsolute.back() == '/')) {
        sOut += '/';
    }
    return sOut;
}

DWORD FullPathText(std::u16string_view svPath, std::string& sFull) {
    if (svPath.empty()) {
        return ERROR_INVALID_NAME;
    }
    if (const std::string* pKept = KeptFullPath(svPath)) {
        sFull = *pKept;
        return ERROR_SUCCESS;
    }
    const auto sPath = Utf16ToUtf8(svPath);
    if (!sPath) {
        return ERROR_NO_UNICODE_TRANSLATION;
    }
    if (sPath->front() == '/') {
        sFull = NormalizePathText(*sPath);
        return ERROR_SUCCESS;
    }
    std::string sJoined;
    if (const DWORD nError = CurrentDirectory(sJoined); nError != ERROR_SUCCESS) {
        return nError;
    }
    // In the root directory this makes "//name", which normalising folds to "/name".
    sJoined += '/';
    sJoined += *sPath;
    sFull = NormalizePathText(sJoined);
    return ERROR_SUCCESS;
}

} // namespace kirvo::platform
