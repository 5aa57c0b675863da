#include "conversion/writer_probe.h"

#include "base/open_beneath.h"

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

Result<void> WriterProbe::Check(int nDir, const std::string& sName, const std::string& sPath) {
    if (!m_bLeases) {
        return {};
    }
    // Non-blocking: a name that has become a FIFO since it was looked at does not wait
    // for a writer.
    const UniqueFd file = OpenBeneath(nDir, sName, O_RDONLY | O_NOFOLLOW | O_NOATIME | O_NONBLOCK);
    if (!file.Valid()) {
        return ErrnoRefusal(errno, "opening " + sPath);
    }
    struct stat st {};
    if (fstat(file.Get(), &st) != 0) {
        return ErrnoRefusal(errno, "looking at " + sPath);
    }
    if (!S_ISREG(st.st_mode)) {
        return {}; // replaced since it was looked at: its stamp tells
    }
    // A writer that opens the file while the lease is held breaks it: the kernel then
    // signals this process with SIGIO, which torbixd ignores, and the writer waits for
    // the lease to be given back, a moment later.
    if (fcntl(file.Get(), F_SETLEASE, F_RDLCK) != 0) {
        switch (errno) {
        case EAGAIN:
            return Writer(sPath);
        case EINVAL:
            m_bLeases = false;
            return {};
        default:
            return ErrnoRefusal(errno, "looking for writers of " + sPath);
        }
    }
    if (fcntl(file.Get(), F_SETLEASE, F_UNLCK) != 0) {
        return ErrnoRefusal(errno, "giving back the lease on " + sPath);
    }
    return {};
}

} // namespace torbixd
