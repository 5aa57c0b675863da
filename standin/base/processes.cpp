/*
 * Answers questions about processes by reading /proc afresh at every call, with no state kept. Ids
 * and descriptor numbers stay strings, ready to go into the path of the next lookup. A process may
 * exit between two calls, so a lookup that finds nothing gives an empty list or string, not an
 * error.
 */
#include "base/processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace torbixd {
namespace {

// The entries of a /proc folder whose names are numbers: processes, or descriptors.
std::vector<std::string> NumberedEntries(const std::string& sDir) {
    std::vector<std::string> names;
    DIR* pDir = ::opendir(sDir.c_str());
    if (pDir == nullptr) {
        return names;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        const std::string sName = pEntry->d_name;
        // Keeps "1234" and drops ".", ".." and names such as "self".
        if (!sName.empty() && sName.find_first_not_of("0123456789") == std::string::npos) {
            names.push_back(sName);
        }
    }
    ::closedir(pDir);
    return names;
}

} // namespace

std::vector<std::string> ProcessIds() {
    return NumberedEntries("/proc");
}

std::vector<std::string> OpenDescriptors(const std::string& sPid) {
    return NumberedEntries("/proc/" + sPid + "/fd");
}

std::string LinkTarget(const std::string& sLink) {
    char szTarget[4096];
    const ssize_t nLength = ::readlink(sLink.c_str(), szTarget, sizeof szTarget);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return nLength > 0 ? std::string(szTarget, static_cast<std::size_t>(nLength)) : std::string();
}

std::string CommandName(const std::string& sPid) {
    std::string sName;
    // If the file cannot be opened, nothing is read and the name stays empty.
    std::getline(std::ifstream("/proc/" + sPid + "/comm"), sName);
    return sName;
}

bool ShownTo(const std::string& sPid, uid_t nClient) {
    struct stat status {};
    // Root is answered without a look at /proc, so true does not prove that the process still
    // exists.
    return nClient == 0 ||
           (::stat(("/proc/" + sPid).c_str(), &status) == 0 && status.st_uid == nClient);
}

std::string OtherUsersProcesses(std::size_t nCount) {
    return std::to_string(nCount) + (nCount == 1 ? " process" : " processes") + " of other users";
}

} // namespace torbixd
