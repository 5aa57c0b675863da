#include "gocryptfs/views.h"

#include "base/processes.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace torbixd {
namespace {

// The mount table writes space, tab, newline and backslash as \ and three octal digits.
std::string Unescape(const std::string& sField) {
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

bool Below(const std::string& sPath, const std::string& sFolder) {
    return sPath == sFolder ||
           (sPath.size() > sFolder.size() && sPath.compare(0, sFolder.size(), sFolder) == 0 &&
            sPath[sFolder.size()] == '/');
}

std::vector<std::string> ArgumentsOf(const std::string& sPid) {
    std::ifstream file("/proc/" + sPid + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string sArgument;
    while (std::getline(file, sArgument, '\0')) {
        arguments.push_back(sArgument);
    }
    return arguments;
}

// A zombie has ended; nobody may reap an orphan soon.
bool Running(pid_t nPid) {
    std::string sStat;
    std::getline(std::ifstream("/proc/" + std::to_string(nPid) + "/stat"), sStat);
    const std::size_t nEnd = sStat.rfind(')');
    return nEnd != std::string::npos && nEnd + 2 < sStat.size() && sStat[nEnd + 2] != 'Z';
}

// The gocryptfs runs that start a view or an init on a cipher folder in sCoversDir. The
// process that goes on serving a view is started by the run with -notifypid, and the run
// ends once the view is up or has failed.
std::vector<pid_t> StartingRuns(const std::string& sCoversDir) {
    std::vector<pid_t> runs;
    for (const std::string& sPid : ProcessIds()) {
        const std::vector<std::string> arguments = ArgumentsOf(sPid);
        if (arguments.empty() || arguments[0].substr(arguments[0].rfind('/') + 1) != "gocryptfs") {
            continue;
        }
        bool bServes = false;
        bool bOurs = false;
        for (const std::string& sArgument : arguments) {
            bServes = bServes || sArgument.rfind("-notifypid=", 0) == 0;
            bOurs = bOurs || (sArgument.size() > sCoversDir.size() &&
                              sArgument.compare(0, sCoversDir.size(), sCoversDir) == 0);
        }
        const pid_t nPid = static_cast<pid_t>(std::stol(sPid));
        if (bOurs && !bServes && Running(nPid)) {
            runs.push_back(nPid);
        }
    }
    return runs;
}

} // namespace

std::vector<MountedView> MountedViews(const std::string& sCoversDir) {
    std::vector<MountedView> views;
    std::ifstream table("/proc/self/mountinfo");
    std::string sLine;
    while (std::getline(table, sLine)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::istringstream fields(sLine);
        std::string sField, sMountPoint;
        for (int n = 0; n < 5 && fields >> sField; ++n) {
            sMountPoint = sField;
        }
        while (fields >> sField && sField != "-") {
        }
        std::string sType, sSource;
        fields >> sType >> sSource;
        if (sType != "fuse.gocryptfs") {
            continue;
        }
        sSource = Unescape(sSource);
        if (sSource.size() > sCoversDir.size() &&
            sSource.compare(0, sCoversDir.size(), sCoversDir) == 0 &&
            sSource.find('/', sCoversDir.size()) == std::string::npos) {
            views.push_back({sSource, Unescape(sMountPoint)});
        }
    }
    return views;
}

bool ViewAnswers(const std::string& sFolder) {
    struct stat status {};
    return ::stat(sFolder.c_str(), &status) == 0 || errno != ENOTCONN;
}

int UnmountView(const std::string& sFolder) {
    const int nFlags = UMOUNT_NOFOLLOW | (ViewAnswers(sFolder) ? 0 : MNT_DETACH);
    return ::umount2(sFolder.c_str(), nFlags) == 0 ? 0 : -errno;
}

std::vector<std::string> Holders(const std::string& sFolder, uid_t nClient) {
    std::vector<std::string> holders;
    std::size_t nOthers = 0;
    for (const std::string& sPid : ProcessIds()) {
        const std::string sBase = "/proc/" + sPid;
        bool bHolds = Below(LinkTarget(sBase + "/cwd"), sFolder);
        for (const std::string& sFd : bHolds ? std::vector<std::string>() : OpenDescriptors(sPid)) {
            if (Below(LinkTarget(sBase + "/fd/" + sFd), sFolder)) {
                bHolds = true;
                break;
            }
        }
        if (bHolds && !ShownTo(sPid, nClient)) {
            ++nOthers;
        } else if (bHolds) {
            holders.push_back(sPid + " (" + CommandName(sPid) + ")");
        }
    }
    if (nOthers != 0) {
        holders.push_back(std::to_string(nOthers) + (nOthers == 1 ? " process" : " processes") +
                          " of other users");
    }
    return holders;
}

void AwaitStartingRuns(const std::string& sCoversDir) {
    const auto start = std::chrono::steady_clock::now();
    for (std::vector<pid_t> runs = StartingRuns(sCoversDir);
         !runs.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(12);
         runs = StartingRuns(sCoversDir)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
            for (const pid_t nPid : runs) {
                ::kill(nPid, SIGKILL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace torbixd
