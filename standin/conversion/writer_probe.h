// Whether some process holds a file open for writing: such a writer could still write
// into the old file after its copy was checked, and that write would be lost. The kernel
// refuses a read lease on a file that is open for writing anywhere, so a lease taken and
// given back at once tells, without waiting on anyone.
#pragma once

#include "base/result.h"

#include <atomic>
#include <optional>
#include <string>

struct statx;

namespace torbixd {

class WriterProbe {
public:
    // ERROR_SHARING_VIOLATION naming sPath when the regular file sName in the directory
    // nDir is open for writing; else st is what the file opened is, looked at last.
    Result<void> Check(int nDir, const std::string& sName, const std::string& sPath,
                       struct statx& st);
    // False once the filesystem has refused a lease: writers go unseen from then on.
    bool Works() const { return m_bLeases; }

private:
    std::atomic<bool> m_bLeases{true}; // probed from workers side by side
};

} // namespace torbixd
