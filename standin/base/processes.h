// The processes of this machine as /proc shows them to torbixd: who holds a folder open,
// which gocryptfs runs are still starting. What a process may not see of another is
// simply absent.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace torbixd {

// The process ids in /proc.
std::vector<std::string> ProcessIds();

// The descriptor numbers a process holds open, in /proc/PID/fd.
std::vector<std::string> OpenDescriptors(const std::string& sPid);

// Where a /proc link points; empty when it cannot be read.
std::string LinkTarget(const std::string& sLink);

// The process's command name, from /proc/PID/comm.
std::string CommandName(const std::string& sPid);

// Whether a client may be told of the process: root of every one, anyone else of those
// of its own uid.
bool ShownTo(const std::string& sPid, uid_t nClient);

// How processes a client is not told of are named to it: "2 processes of other users".
std::string OtherUsersProcesses(std::size_t nCount);

} // namespace torbixd
