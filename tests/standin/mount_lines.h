// The mounts this test program's mount namespace shows, as /proc/self/mountinfo lists them:
// what a test looks at beneath torbixd, which itself knows its mounts by its own records.
#pragma once

#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace standin_test {

struct MountLine {
    std::string sPoint;
    std::string sType;
    std::string sSource;
};

// The table writes space, tab, newline and backslash as \ and three octal digits.
inline std::string UnescapeMountField(const std::string& sField) {
    std::string sOut;
    for (std::size_t i = 0; i < sField.size(); ++i) {
        if (sField[i] == '\\' && i + 3 < sField.size()) {
            sOut += static_cast<char>(std::strtol(sField.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            sOut += sField[i];
        }
    }
    return sOut;
}

// Those on sDir or below it, in the order they were mounted.
inline std::vector<MountLine> MountsBelow(const std::string& sDir) {
    std::vector<MountLine> mounts;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string sLine; std::getline(table, sLine);) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::istringstream fields(sLine);
        std::string sField;
        MountLine mount;
        for (int n = 0; n < 5 && fields >> sField; ++n) {
            mount.sPoint = UnescapeMountField(sField);
        }
        while (fields >> sField && sField != "-") {
        }
        fields >> mount.sType >> mount.sSource;
        mount.sSource = UnescapeMountField(mount.sSource);
        if (mount.sPoint == sDir || mount.sPoint.rfind(sDir + "/", 0) == 0) {
            mounts.push_back(std::move(mount));
        }
    }
    return mounts;
}

// The gocryptfs views below sDir, whoever mounted them.
inline std::vector<MountLine> GocryptfsMountsBelow(const std::string& sDir) {
    std::vector<MountLine> views;
    for (MountLine& mount : MountsBelow(sDir)) {
        if (mount.sType == "fuse.gocryptfs" && mount.sPoint != sDir) {
            views.push_back(std::move(mount));
        }
    }
    return views;
}

// Every mount below sDir, not sDir's own, the latest first.
inline void UnmountAllBelow(const std::string& sDir) {
    const std::vector<MountLine> mounts = MountsBelow(sDir);
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (it->sPoint != sDir) {
            ::umount2(it->sPoint.c_str(), MNT_DETACH);
        }
    }
}

} // namespace standin_test
