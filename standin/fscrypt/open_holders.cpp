#include "fscrypt/open_holders.h"

#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

namespace torbixd {
namespace {

std::vector<std::string> Entries(const std::string& sDir) {
    std::vector<std::string> names;
    DIR* pDir = ::opendir(sDir.c_str());
    if (pDir == nullptr) {
        return names;
    }
    while (const dirent* pEntry = ::readdir(pDir)) {
        if (std::isdigit(static_cast<unsigned char>(pEntry->d_name[0]))) {
            names.emplace_back(pEntry->d_name);
        }
    }
    ::closedir(pDir);
    return names;
}

std::string CommandOf(const std::string& sPid) {
    std::string sCommand;
    std::getline(std::ifstream("/proc/" + sPid + "/comm"), sCommand);
    return sCommand;
}

std::string LinkText(const std::string& sLink) {
    char szPath[4096];
    const ssize_t nBytes = ::readlink(sLink.c_str(), szPath, sizeof szPath);
    return nBytes < 0 ? std::string() : std::string(szPath, static_cast<std::size_t>(nBytes));
}

// Whether the open file is encrypted with one of the keys.
bool UsesKey(const std::string& sLink, const std::vector<KeyIdentifier>& keys) {
    const UniqueFd file(::open(sLink.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    FolderPolicy policy;
    return file.Valid() && GetPolicy(file.Get(), policy) == 0 &&
           policy.kind == FolderPolicy::Kind::Version2 &&
           std::find(keys.begin(), keys.end(), policy.identifier) != keys.end();
}

} // namespace

std::vector<kirvo::FileHolder> FindHolders(dev_t nVolume, const std::vector<KeyIdentifier>& keys) {
    std::vector<kirvo::FileHolder> holders;
    if (keys.empty()) {
        return holders;
    }
    const std::string sSelf = std::to_string(::getpid());
    for (const std::string& sPid : Entries("/proc")) {
        if (sPid == sSelf) {
            continue;
        }
        const std::string sFds = "/proc/" + sPid + "/fd";
        for (const std::string& sFd : Entries(sFds)) {
            const std::string sLink = sFds + "/" + sFd;
            struct stat status {};
            if (::stat(sLink.c_str(), &status) != 0 || status.st_dev != nVolume ||
                !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) || !UsesKey(sLink, keys)) {
                continue;
            }
            holders.push_back(
                {static_cast<std::uint32_t>(std::stoul(sPid)), CommandOf(sPid), LinkText(sLink)});
        }
    }
    return holders;
}

} // namespace torbixd
