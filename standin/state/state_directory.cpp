#include "state/state_directory.h"

#include "base/log.h"
#include "base/safe_directory.h"
#include "state/state_format.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torbixd {
namespace {

// A change log is folded into the snapshot once it holds more records than this and than
// the volume has covers: the rewrite costs as many lines as the changes it sums up, so
// each change costs the same however many covers there are.
constexpr std::size_t kCompactAfter = 1024;

std::string Failed(const std::string& sWhat) {
    return sWhat + ": " + std::strerror(errno);
}

bool WriteAll(int nFile, std::string_view svText) {
    while (!svText.empty()) {
        const ssize_t nWritten = ::write(nFile, svText.data(), svText.size());
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            if (nWritten == 0) {
                errno = EIO;
            }
            return false;
        }
        svText.remove_prefix(static_cast<std::size_t>(nWritten));
    }
    return true;
}

// A snapshot's text goes to disk a piece at a time as it is written: a change flushed on
// the event loop meanwhile waits for the file system's commit, which would otherwise
// wait for the whole snapshot's data (100,000 covers are megabytes) to reach the disk.
constexpr std::size_t kWriteBackPiece = 256 * 1024;

bool WriteWritingBack(int nFile, std::string_view svText) {
    for (off_t nOffset = 0; !svText.empty();) {
        const std::size_t nPiece = std::min(svText.size(), kWriteBackPiece);
        if (!WriteAll(nFile, svText.substr(0, nPiece)) ||
            ::sync_file_range(nFile, nOffset, static_cast<off_t>(nPiece),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            return false;
        }
        nOffset += static_cast<off_t>(nPiece);
        svText.remove_prefix(nPiece);
    }
    return true;
}

// A regular file of the directory, never through a link, and never blocking on a FIFO
// planted in its place.
int OpenFile(int nDirectory, const std::string& sName, int nFlags, mode_t nMode = 0) {
    const int nFile =
        ::openat(nDirectory, sName.c_str(), nFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, nMode);
    struct stat status {};
    if (nFile >= 0 && (::fstat(nFile, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(nFile);
        errno = EINVAL;
        return -1;
    }
    if (nFile >= 0) {
        ::fcntl(nFile, F_SETFL, ::fcntl(nFile, F_GETFL) & ~O_NONBLOCK);
    }
    return nFile;
}

// False with errno set when a read fails.
bool ReadAll(int nFile, std::string& sText) {
    char buffer[65536];
    for (;;) {
        const ssize_t nRead = ::read(nFile, buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            return nRead == 0;
        }
        sText.append(buffer, static_cast<std::size_t>(nRead));
    }
}

// The whole text of a file of the directory; false with errno set when it cannot be read.
bool ReadFile(int nDirectory, const std::string& sName, std::string& sText) {
    const int nFile = OpenFile(nDirectory, sName, O_RDONLY);
    if (nFile < 0) {
        return false;
    }
    const bool bRead = ReadAll(nFile, sText);
    const int nError = errno;
    ::close(nFile);
    errno = nError;
    return bRead;
}

// The records of a long change log while they are folded into the snapshot.
const std::string kAside = ".journal.old";

// The volume's snapshot; none yet is no cover yet.
MessageResult<CoverMap> ReadSnapshot(int nDirectory, const std::string& sVolume) {
    const std::string sName = sVolume + ".covers";
    std::string sText;
    if (ReadFile(nDirectory, sName, sText)) {
        auto parsed = ParseState(sText);
        if (!parsed) {
            return Unexpected(sName + " is damaged, " + parsed.error());
        }
        return std::move(*parsed);
    }
    if (errno != ENOENT) {
        return Unexpected(Failed("cannot read " + sName));
    }
    return CoverMap{};
}

// Replays a change log of the directory over the covers; one that is not there has
// nothing to replay.
MessageResult<void> ReplayFile(int nDirectory, const std::string& sName, CoverMap& covers) {
    std::string sText;
    if (ReadFile(nDirectory, sName, sText)) {
        if (auto replayed = ReplayChangeLog(sText, covers); !replayed) {
            return Unexpected(sName + " is damaged, " + replayed.error());
        }
    } else if (errno != ENOENT) {
        return Unexpected(Failed("cannot read " + sName));
    }
    return {};
}

// Written to a fresh temporary file, flushed, renamed over the old one and the
// directory flushed: after a crash the snapshot is the old one or the new one, whole.
MessageResult<void> SaveSnapshot(int nDirectory, const std::string& sVolume,
                                 const CoverMap& covers) {
    const std::string sName = sVolume + ".covers";
    const std::string sTemporary = sName + ".new";
    // Whatever holds the name, a link planted there included, goes; the file is made new.
    if (::unlinkat(nDirectory, sTemporary.c_str(), 0) != 0 && errno != ENOENT) {
        return Unexpected(Failed("cannot remove " + sTemporary));
    }
    const int nFile = OpenFile(nDirectory, sTemporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (nFile < 0) {
        return Unexpected(Failed("cannot create " + sTemporary));
    }
    const bool bWritten = WriteWritingBack(nFile, FormatState(covers)) && ::fsync(nFile) == 0;
    std::optional<std::string> failure;
    if (!bWritten) {
        failure = Failed("cannot write " + sTemporary);
    }
    if (::close(nFile) != 0 && !failure) {
        failure = Failed("cannot write " + sTemporary);
    }
    if (!failure && ::renameat(nDirectory, sTemporary.c_str(), nDirectory, sName.c_str()) != 0) {
        failure = Failed("cannot replace " + sName);
    }
    if (failure) {
        ::unlinkat(nDirectory, sTemporary.c_str(), 0);
        return Unexpected(*failure);
    }
    // Until the rename is known to be on disk, the change log must keep its records.
    if (::fsync(nDirectory) != 0) {
        return Unexpected(Failed("cannot flush the state directory"));
    }
    return {};
}

// Off the event loop, from the files alone: the snapshot with the records set aside
// replayed over it becomes the snapshot, and then they go. Records replay as assignments,
// so a crash that leaves them beside the new snapshot changes nothing.
MessageResult<void> FoldSetAside(int nDirectory, const std::string& sVolume) {
    auto covers = ReadSnapshot(nDirectory, sVolume);
    if (!covers) {
        return Unexpected(std::move(covers.error()));
    }
    if (auto replayed = ReplayFile(nDirectory, sVolume + kAside, *covers); !replayed) {
        return replayed;
    }
    if (auto saved = SaveSnapshot(nDirectory, sVolume, *covers); !saved) {
        return saved;
    }
    if (::unlinkat(nDirectory, (sVolume + kAside).c_str(), 0) != 0 || ::fsync(nDirectory) != 0) {
        return Unexpected(Failed("cannot remove " + sVolume + kAside));
    }
    return {};
}

// The fold can wait and the event loop cannot: when both want one CPU, the fold's thread,
// at the lowest priority, gives way as soon as the loop wakes and gets little of a CPU the
// loop keeps busy, so a change does not wait for the fold's time slice. Where it may not
// lower itself it folds as before.
void GiveWayToTheLoop() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

} // namespace

MessageResult<StateDirectory> StateDirectory::Open(const std::string& sPath) {
    auto opened = OpenSafeDirectory(sPath, 0700, "state", false);
    if (!opened) {
        return Unexpected(std::move(opened.error()));
    }
    const int nDirectory = *opened;
    const int nLock = OpenFile(nDirectory, "lock", O_RDWR | O_CREAT, 0600);
    if (nLock < 0 || ::flock(nLock, LOCK_EX | LOCK_NB) != 0) {
        std::string sWhy = errno == EWOULDBLOCK
                               ? "another torbixd holds the state directory " + sPath
                               : Failed("cannot lock the state directory " + sPath);
        if (nLock >= 0) {
            ::close(nLock);
        }
        ::close(nDirectory);
        return Unexpected(sWhy);
    }
    return StateDirectory(sPath, nDirectory, nLock);
}

StateDirectory::StateDirectory(std::string sPath, int nDirectory, int nLock)
    : m_sPath(std::move(sPath)), m_nDirectory(nDirectory), m_nLock(nLock) {}

StateDirectory::StateDirectory(StateDirectory&& other) noexcept
    : m_sPath(std::move(other.m_sPath)), m_nDirectory(other.m_nDirectory), m_nLock(other.m_nLock),
      m_changeLogs(std::move(other.m_changeLogs)) {
    other.m_nDirectory = -1;
    other.m_nLock = -1;
    other.m_changeLogs.clear();
}

StateDirectory::~StateDirectory() {
    for (auto& [sVolume, changeLog] : m_changeLogs) {
        if (changeLog.folding.valid()) {
            changeLog.folding.wait(); // it uses the directory
        }
        ::close(changeLog.nFile);
    }
    if (m_nLock >= 0) {
        ::close(m_nLock);
    }
    if (m_nDirectory >= 0) {
        ::close(m_nDirectory);
    }
}

MessageResult<CoverMap> StateDirectory::Load(const std::string& sVolume) const {
    auto covers = ReadSnapshot(m_nDirectory, sVolume);
    if (!covers) {
        return covers;
    }
    // The records set aside, then those that came after them.
    for (const std::string& sName : {sVolume + kAside, sVolume + ".journal"}) {
        if (auto replayed = ReplayFile(m_nDirectory, sName, *covers); !replayed) {
            return Unexpected(std::move(replayed.error()));
        }
    }
    return covers;
}

// Opened for appending at the first change: made when missing, and an append that a crash
// cut short is taken off first, so that new records follow whole ones.
MessageResult<StateDirectory::ChangeLog*>
StateDirectory::OpenChangeLog(const std::string& sVolume) {
    if (const auto found = m_changeLogs.find(sVolume); found != m_changeLogs.end()) {
        return &found->second;
    }
    const std::string sName = sVolume + ".journal";
    ChangeLog changeLog;
    changeLog.nFile = OpenFile(m_nDirectory, sName, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (changeLog.nFile < 0) {
        return Unexpected(Failed("cannot open " + sName));
    }
    std::string sText;
    CoverMap scratch;
    if (!ReadAll(changeLog.nFile, sText)) {
        std::string sWhy = Failed("cannot read " + sName);
        ::close(changeLog.nFile);
        return Unexpected(sWhy);
    }
    auto replayed = ReplayChangeLog(sText, scratch);
    if (!replayed) {
        ::close(changeLog.nFile);
        return Unexpected(sName + " is damaged, " + replayed.error());
    }
    const ChangeLogRead& read = *replayed;
    struct stat aside {};
    changeLog.bAside =
        ::fstatat(m_nDirectory, (sVolume + kAside).c_str(), &aside, AT_SYMLINK_NOFOLLOW) == 0;
    changeLog.nRecords = read.nRecords;
    changeLog.nBytes = static_cast<off_t>(read.nWholeBytes);
    if (read.nWholeBytes < sText.size() || sText.empty()) {
        if (read.nWholeBytes < sText.size()) {
            Log(sName, ": dropped ", sText.size() - read.nWholeBytes,
                " bytes of a record cut short, never acknowledged");
        }
        const bool bFresh = read.nWholeBytes == 0;
        if (::ftruncate(changeLog.nFile, changeLog.nBytes) != 0 ||
            (bFresh && !WriteAll(changeLog.nFile, kChangeLogStart)) ||
            ::fsync(changeLog.nFile) != 0 || ::fsync(m_nDirectory) != 0) {
            std::string sWhy = Failed("cannot set up " + sName);
            ::close(changeLog.nFile);
            return Unexpected(sWhy);
        }
        if (bFresh) {
            changeLog.nBytes = static_cast<off_t>(kChangeLogStart.size());
        }
    }
    return &m_changeLogs.emplace(sVolume, std::move(changeLog)).first->second;
}

MessageResult<void> StateDirectory::Record(const std::string& sVolume, CoverChange change,
                                           CoverMap& covers) {
    auto opened = OpenChangeLog(sVolume);
    if (!opened) {
        return Unexpected(std::move(opened.error()));
    }
    ChangeLog& changeLog = **opened;
    bool bOutOfStep = false;
    {
        const std::lock_guard lock(*changeLog.pSwitch);
        bOutOfStep = changeLog.bOutOfStep;
    }
    if (bOutOfStep) {
        if (auto done = Compact(sVolume, changeLog, covers); !done) {
            return Unexpected(std::move(done.error()));
        }
    }
    const std::string sRecord = FormatRecord(change);
    std::size_t nRecords = 0;
    {
        // A fold setting the change log aside switches it to the fresh one between records.
        const std::lock_guard lock(*changeLog.pSwitch);
        if (!WriteAll(changeLog.nFile, sRecord) || ::fdatasync(changeLog.nFile) != 0) {
            std::string sWhy = Failed("cannot append to " + sVolume + ".journal");
            // Take the record back, so that the disk says what the reply says.
            changeLog.bOutOfStep = ::ftruncate(changeLog.nFile, changeLog.nBytes) != 0 ||
                                   ::fdatasync(changeLog.nFile) != 0;
            return Unexpected(sWhy);
        }
        changeLog.nBytes += static_cast<off_t>(sRecord.size());
        nRecords = ++changeLog.nRecords;
    }
    Apply(covers, std::move(change));
    if (nRecords > std::max(kCompactAfter, covers.size())) {
        // The change is safe in the change log whatever happens here.
        FoldAside(sVolume, changeLog);
    }
    return {};
}

// Starts a fold once the last one has ended; until then the records go on into the
// change log. The fold's thread sets the records aside, so that the flushes that takes are
// not the event loop's.
void StateDirectory::FoldAside(const std::string& sVolume, ChangeLog& changeLog) const {
    using namespace std::chrono_literals;
    if (changeLog.folding.valid()) {
        if (changeLog.folding.wait_for(0s) != std::future_status::ready) {
            return;
        }
        if (auto folded = changeLog.folding.get(); !folded) {
            Log(sVolume, ": ", folded.error());
        }
    }
    changeLog.folding =
        std::async(std::launch::async,
                   [nDirectory = m_nDirectory, sVolume, &changeLog]() -> MessageResult<void> {
                       GiveWayToTheLoop();
                       bool bAside = false;
                       {
                           const std::lock_guard lock(*changeLog.pSwitch);
                           bAside = changeLog.bAside;
                       }
                       // Records left aside by a fold that failed, or by a crash, are folded first.
                       if (!bAside) {
                           if (auto done = SetAside(nDirectory, sVolume, changeLog); !done) {
                               return Unexpected("the journal was not set aside to be folded: " +
                                                 done.error());
                           }
                       }
                       if (auto folded = FoldSetAside(nDirectory, sVolume); !folded) {
                           return Unexpected("the journal was not folded into the snapshot: " +
                                             folded.error());
                       }
                       const std::lock_guard lock(*changeLog.pSwitch);
                       changeLog.bAside = false;
                       return {};
                   });
}

// The change log's file takes a second name, <volume>.journal.old, and a fresh change log
// takes the first. Until the rename, both names hold the same records, which replay twice
// to the same covers; a rename that fails leaves the change log as it was. Records go on
// into the change log's file meanwhile, and into the fresh one once both names are on
// disk.
MessageResult<void> StateDirectory::SetAside(int nDirectory, const std::string& sVolume,
                                             ChangeLog& changeLog) {
    const std::string sName = sVolume + ".journal";
    const std::string sAside = sVolume + kAside;
    const std::string sFresh = sName + ".new";
    // Whatever holds the name, a link planted there included, goes; the file is made new.
    if (::unlinkat(nDirectory, sFresh.c_str(), 0) != 0 && errno != ENOENT) {
        return Unexpected(Failed("cannot remove " + sFresh));
    }
    const int nFile = OpenFile(nDirectory, sFresh, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
    if (nFile < 0) {
        return Unexpected(Failed("cannot create " + sFresh));
    }
    std::optional<std::string> failure;
    if (!WriteAll(nFile, kChangeLogStart) || ::fdatasync(nFile) != 0) {
        failure = Failed("cannot write " + sFresh);
    } else if (::linkat(nDirectory, sName.c_str(), nDirectory, sAside.c_str(), 0) != 0) {
        failure = Failed("cannot name " + sName + " " + sAside);
    } else {
        {
            const std::lock_guard lock(*changeLog.pSwitch);
            changeLog.bAside = true;
        }
        if (::fsync(nDirectory) != 0) {
            failure = Failed("cannot flush the state directory");
        } else if (::renameat(nDirectory, sFresh.c_str(), nDirectory, sName.c_str()) != 0) {
            failure = Failed("cannot replace " + sName);
        }
    }
    if (failure) {
        ::close(nFile);
        ::unlinkat(nDirectory, sFresh.c_str(), 0);
        return Unexpected(*failure);
    }
    // Until the rename is on disk, a crash finds the records under the first name: the
    // next change, if this flush fails, first writes the snapshot, which flushes it.
    const bool bFlushed = ::fsync(nDirectory) == 0;
    int nOld = -1;
    {
        const std::lock_guard lock(*changeLog.pSwitch);
        nOld = changeLog.nFile;
        changeLog.nFile = nFile;
        changeLog.nBytes = static_cast<off_t>(kChangeLogStart.size());
        changeLog.nRecords = 0;
        changeLog.bOutOfStep = changeLog.bOutOfStep || !bFlushed;
    }
    ::close(nOld);
    if (!bFlushed) {
        return Unexpected(Failed("cannot flush the state directory"));
    }
    return {};
}

MessageResult<void> StateDirectory::Fold(const std::string& sVolume, const CoverMap& covers) {
    // Change logs nobody opened this run and that do not exist have nothing to fold.
    struct stat status {};
    const auto Exists = [&](const std::string& sName) {
        return ::fstatat(m_nDirectory, sName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    };
    if (m_changeLogs.count(sVolume) == 0 && !Exists(sVolume + ".journal") &&
        !Exists(sVolume + kAside)) {
        return {};
    }
    auto opened = OpenChangeLog(sVolume);
    if (!opened) {
        return Unexpected(std::move(opened.error()));
    }
    ChangeLog& changeLog = **opened;
    if (!changeLog.folding.valid() && changeLog.nRecords == 0 && !changeLog.bOutOfStep &&
        !changeLog.bAside) {
        return {};
    }
    return Compact(sVolume, changeLog, covers);
}

// The snapshot takes in every change, from memory, once a fold that runs has ended; then
// the records set aside go and the change log starts again. A crash between these replays
// old records over the new snapshot, which changes nothing.
MessageResult<void> StateDirectory::Compact(const std::string& sVolume, ChangeLog& changeLog,
                                            const CoverMap& covers) const {
    if (changeLog.folding.valid()) {
        // Whatever it did, the snapshot is written anew below.
        [[maybe_unused]] const auto folded = changeLog.folding.get();
    }
    if (auto done = SaveSnapshot(m_nDirectory, sVolume, covers); !done) {
        return Unexpected(std::move(done.error()));
    }
    if (changeLog.bAside) {
        if (::unlinkat(m_nDirectory, (sVolume + kAside).c_str(), 0) != 0 && errno != ENOENT) {
            return Unexpected(Failed("cannot remove " + sVolume + kAside));
        }
        changeLog.bAside = false;
    }
    const auto nStart = static_cast<off_t>(kChangeLogStart.size());
    if (::ftruncate(changeLog.nFile, nStart) != 0 || ::fdatasync(changeLog.nFile) != 0) {
        // The records still replay to the same covers; the next compaction tries again.
        return Unexpected(Failed("cannot empty " + sVolume + ".journal"));
    }
    changeLog.nBytes = nStart;
    changeLog.nRecords = 0;
    changeLog.bOutOfStep = false;
    return {};
}

} // namespace torbixd
