#include "conversion/writer_probe.h"

#include "base/open_beneath.h"
#include "conversion/tree_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace torbixd {
namespace {

Refusal Writer(const std::string& sPath) {
    return {kirvo::status::ERROR_SHARING_VIOLATION,
            "open for writing while the folder is converted: " + sPath};
}

} // namespace

Result<void> WriterProbe::Check(int nDir, const std::string& sName, const std::string& sPath,
                                struct statx& st) {
    if (!m_bLeases) {
        return {};
    }
    // Non-blocking: a name that has become a FIFO since it was looked at does not wait
    // for a writer.
    const UniqueFd file = OpenBeneath(nDir, sName, O_RDONLY | O_NOFOLLOW | O_NOATIME | O_NONBLOCK);
    if (!file.Valid()) {
        return ErrnoRefusal(errno, "opening " + sPath);
    }
    // A writer that opens the file while the lease is held breaks it: the kernel then
    // signals this process with SIGIO, which torbixd ignores, and the writer waits for
    // the lease to be given back as the file is closed, a moment later.
    if (fcntl(file.Get(), F_SETLEASE, F_RDLCK) != 0) {
        const int nErrno = errno;
        if (nErrno == EAGAIN) {
            return Writer(sPath);
        }
        if (nErrno != EINVAL) {
            return ErrnoRefusal(nErrno, "looking for writers of " + sPath);
        }
        if (!StatEntry(file.Get(), "", st)) {
            return ErrnoRefusal(errno, "looking at " + sPath);
        }
        // No lease on what is not a regular file (replaced since it was looked at: its
        // stamp tells), else the filesystem takes none.
        m_bLeases = !S_ISREG(st.stx_mode);
        return {};
    }
    // Looked at again with the lease held: a writer that wrote and closed before it leaves
    // its mark in this stamp.
    if (!StatEntry(file.Get(), "", st)) {
        return ErrnoRefusal(errno, "looking at " + sPath);
    }
    return {};
}

} // namespace torbixd
