/*
 * Matches a volume's recorded mounts against what now stands on its folders, and takes them away
 * again. A folder is opened beneath the volume root, its mount's id and device number are read
 * with statx, and the pair is compared with the record; Live, Unmount and DropDead decide by that
 * comparison. Put, Drop, At and All share one map under one mutex, and a change goes through Save,
 * which writes the whole map with the boot id. The rest reads /proc, to name the processes that
 * keep a folder busy and to wait out gocryptfs runs still starting.
 */
#include "gocryptfs/views.h"

#include "base/log.h"
#include "base/open_beneath.h"
#include "base/processes.h"
#include "base/unique_fd.h"
#include "protocol/status_codes.h"
#include "state/state_file.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace torbixd {
namespace {

// STATX_MNT_ID_UNIQUE (Linux 6.8), which older headers lack.
constexpr unsigned kMountIdUnique = 0x4000;

// The kernel draws this id anew at each boot and keeps it until the next, so Save stamps it into
// the file and Load compares it.
std::string BootId() {
    std::string sId;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), sId);
    return sId;
}

// The FUSE control filesystem, mounted by descriptor and attached nowhere, so that torbixd
// reaches every connection's control files whether or not /sys/fs/fuse/connections is
// mounted; else that mount.
int FuseControl() {
    // Worked out once, on the first call; the descriptor then stays open for the life of the
    // process, and a failure (-1) is remembered too.
    static const int nControl = [] {
        const UniqueFd context(static_cast<int>(::syscall(SYS_fsopen, "fusectl", FSOPEN_CLOEXEC)));
        if (context.Valid() &&
            ::syscall(SYS_fsconfig, context.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
            const int nMount =
                static_cast<int>(::syscall(SYS_fsmount, context.Get(), FSMOUNT_CLOEXEC, 0));
            if (nMount >= 0) {
                return nMount;
            }
        }
        constexpr long kFuseControlMagic = 0x65735543;
        const int nMounted =
            ::open("/sys/fs/fuse/connections", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct statfs status {};
        // The directory is there in sysfs even with nothing mounted on it, so the filesystem type
        // has to show that this is the control filesystem.
        if (nMounted >= 0 &&
            (::fstatfs(nMounted, &status) != 0 || status.f_type != kFuseControlMagic)) {
            ::close(nMounted);
            return -1;
        }
        return nMounted;
    }();
    return nControl;
}

// Connection 52 is opened as "52/abort" below the control filesystem; without that filesystem the
// result is an invalid descriptor, which Unmount passes over.
UniqueFd OpenAbort(std::uint32_t nConnection) {
    const std::string sName = std::to_string(nConnection) + "/abort";
    return UniqueFd(FuseControl() < 0 ? -1
                                      : ::openat(FuseControl(), sName.c_str(),
                                                 O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
}

// The slash check keeps neighbours apart: "/a/b/c" is below "/a/b", "/a/bc" is not.
bool Below(const std::string& sPath, const std::string& sFolder) {
    return sPath == sFolder ||
           (sPath.size() > sFolder.size() && sPath.compare(0, sFolder.size(), sFolder) == 0 &&
            sPath[sFolder.size()] == '/');
}

// The kernel ends each argument with a NUL. A process that has gone meanwhile gives an empty list.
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
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // sought: in "1234 (a) b) S 1" the state is the S two places after it. A process that is gone
    // gives no line and counts as not running.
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
        // With no slash in the name, rfind gives npos, and npos + 1 wraps to 0: the whole name is
        // compared.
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

// sFolder must begin with "/", which is cut off because RESOLVE_BENEATH refuses absolute paths:
// "/a/b" is opened as "a/b", and "/" as ".". Crossing into another mount is not forbidden by these
// flags, which is what lets the last step enter the mount.
UniqueFd OpenMountAt(int nRoot, const std::string& sFolder) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string sBelow = sFolder.substr(1);
    return UniqueFd(static_cast<int>(
        ::syscall(SYS_openat2, nRoot, sBelow.empty() ? "." : sBelow.c_str(), &how, sizeof how)));
}

std::optional<MountIdentity> IdentityOf(int nFd) {
    // What the mount's filesystem caches is enough: a view whose process died answers too.
    struct statx status {};
    if (::statx(nFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID | kMountIdUnique,
                &status) != 0 ||
        (status.stx_mask & (STATX_MNT_ID | kMountIdUnique)) == 0) {
        // A kernel that reports neither kind of mount id leaves nothing to compare.
        return std::nullopt;
    }
    // The kernel's own device number, as /sys/fs/fuse/connections names a connection.
    return MountIdentity{status.stx_mnt_id, (status.stx_dev_major << 20) | status.stx_dev_minor};
}

std::optional<MountIdentity> MountAt(int nRoot, const std::string& sFolder) {
    const UniqueFd there = OpenMountAt(nRoot, sFolder);
    return there.Valid() ? IdentityOf(there.Get()) : std::nullopt;
}

MessageResult<std::unique_ptr<ViewRecords>>
ViewRecords::Load(int nStateDirectory, const std::string& sDevice, int nVolumeRoot) {
    const std::string sName = ViewRecordsName(sDevice);
    auto text = ReadStateFile(nStateDirectory, sName);
    if (!text) {
        return Unexpected(text.error());
    }
    // Stays empty when there is no text or it is from another boot; the file itself is left as it
    // is until the next Save replaces it.
    ViewRecordMap records;
    if (*text) {
        auto parsed = ParseViewRecords(**text);
        if (!parsed) {
            return Unexpected(sName + " is " + parsed.error());
        }
        // A boot takes every mount away, and mount ids begin again: the records of another
        // boot name nothing of this one.
        if (parsed->sBoot == BootId()) {
            records = std::move(parsed->records);
        }
    }
    return std::unique_ptr<ViewRecords>(
        new ViewRecords(nStateDirectory, sDevice, nVolumeRoot, std::move(records)));
}

// Takes the map as an argument rather than reading m_records, so that Put can write a change
// before memory adopts it.
Result<void> ViewRecords::Save(const ViewRecordMap& records) const {
    if (auto saved = ReplaceStateFile(m_nStateDirectory, ViewRecordsName(m_sDevice),
                                      FormatViewRecords({BootId(), records}));
        !saved) {
        return Refusal{kirvo::status::ERROR_WRITE_FAULT, saved.error()};
    }
    return {};
}

Result<void> ViewRecords::Put(const ViewRecord& record) {
    const std::lock_guard lock(m_mutex);
    // The change is made on a copy: if the write fails, memory still agrees with the file, and the
    // caller learns that the mount is not recorded.
    ViewRecordMap records = m_records;
    records[record.sFolder] = record;
    if (auto saved = Save(records); !saved) {
        return saved;
    }
    m_records = std::move(records);
    return {};
}

// A record left behind is harmless: it names a mount that no longer is.
void ViewRecords::Drop(const std::string& sFolder) {
    const std::lock_guard lock(m_mutex);
    // Memory is changed first and a failed write only logged; the next Save that succeeds leaves
    // the record out of the file as well.
    if (m_records.erase(sFolder) != 0) {
        if (auto saved = Save(m_records); !saved) {
            Log(m_sDevice, ": ", saved.error().sWhy);
        }
    }
}

std::optional<ViewRecord> ViewRecords::At(const std::string& sFolder) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_records.find(sFolder);
    return found == m_records.end() ? std::nullopt : std::optional<ViewRecord>(found->second);
}

// A copy, so that DropDead can call Drop while it walks the list: Drop takes the same mutex and
// changes the map.
std::vector<ViewRecord> ViewRecords::All() const {
    const std::lock_guard lock(m_mutex);
    std::vector<ViewRecord> all;
    for (const auto& [sFolder, record] : m_records) {
        all.push_back(record);
    }
    return all;
}

bool ViewRecords::Live(const ViewRecord& record) const {
    // An empty identity equals no recorded one, so a folder that cannot be opened is not live.
    return MountAt(m_nVolumeRoot, record.sFolder) == record.mount;
}

bool ViewRecords::Answers(const ViewRecord& record) const {
    const UniqueFd there = OpenMountAt(m_nVolumeRoot, record.sFolder);
    struct statx status {};
    // The forced sync makes the kernel ask the serving process instead of its cache. Only ENOTCONN
    // means that process is gone; another error still counts as an answer, so Unmount does not
    // detach such a view.
    return there.Valid() && (::statx(there.Get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                                     STATX_TYPE, &status) == 0 ||
                             errno != ENOTCONN);
}

int ViewRecords::Unmount(const ViewRecord& record) {
    UniqueFd pin = OpenMountAt(m_nVolumeRoot, record.sFolder);
    // Another mount, or none, stands here now: it is left untouched and only the record goes.
    if (!pin.Valid() || IdentityOf(pin.Get()) != record.mount) {
        Drop(record.sFolder);
        return 0;
    }
    // Opened while the mount holds its connection, the control file can only ever be that
    // connection's, whatever number a later mount is given.
    const bool bView = record.kind != MountKind::Placeholder;
    const UniqueFd abort = bView ? OpenAbort(record.mount.nDevice) : UniqueFd();
    const bool bAnswers = !bView || Answers(record);
    // A descriptor on the mount keeps it busy, and a plain umount would fail with EBUSY. The abort
    // file lies on the control filesystem and does not hold the view.
    pin = UniqueFd();
    const SplitFolder split = SplitFolderName(record.sFolder);
    const UniqueFd parent = OpenDirectoryBeneath(m_nVolumeRoot, split.sParent);
    if (!parent.Valid()) {
        return -errno;
    }
    // umount2 takes only a path. Through the held parent just the last name is looked up, as in
    // "/proc/self/fd/9/b", so a folder renamed or replaced higher up cannot lead elsewhere.
    const std::string sPath = "/proc/self/fd/" + std::to_string(parent.Get()) + "/" + split.sName;
    if (::umount2(sPath.c_str(), UMOUNT_NOFOLLOW | (bAnswers ? 0 : MNT_DETACH)) != 0) {
        return -errno;
    }
    // What went was a mount put over this one since it was looked at.
    if (Live(record)) {
        // The recorded mount still stands, so its record is kept and its connection not aborted.
        return -EBUSY;
    }
    if (abort.Valid()) {
        // The mount is gone by now, so the outcome of this write does not change the answer.
        [[maybe_unused]] const ssize_t nWritten = ::write(abort.Get(), "1", 1);
    }
    Drop(record.sFolder);
    return 0;
}

void ViewRecords::DropDead() {
    for (const ViewRecord& record : All()) {
        if (!Live(record)) {
            Drop(record.sFolder);
        }
    }
}

std::vector<std::string> Holders(const std::string& sFolder, uid_t nClient) {
    std::vector<std::string> holders;
    std::size_t nOthers = 0;
    for (const std::string& sPid : ProcessIds()) {
        const std::string sBase = "/proc/" + sPid;
        bool bHolds = Below(LinkTarget(sBase + "/cwd"), sFolder);
        // A working folder that already counts spares the walk through the descriptors.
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
        holders.push_back(OtherUsersProcesses(nOthers));
    }
    return holders;
}

void AwaitStartingRuns(const std::string& sCoversDir) {
    const auto start = std::chrono::steady_clock::now();
    // Looks afresh every 20 ms, so runs begun meanwhile are waited for too. Past 10 s, whatever is
    // still starting is killed on each pass; past 12 s the wait ends even if some remain. A killed
    // run that nobody has reaped does not prolong it, as Running leaves zombies out.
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
