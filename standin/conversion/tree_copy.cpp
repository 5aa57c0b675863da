#include "conversion/tree_copy.h"

#include "base/open_beneath.h"
#include "conversion/workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace torbixd {
namespace {

// A copy's buffer, where it needs one, and the run of a large file's part in the kernel.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kRun = 8 << 20;
// A file this large is copied in parts of this size side by side (a 128 MiB file on four
// workers), and written back as it is copied.
constexpr std::uint64_t kLarge = 32 << 20;

std::string Join(const std::string& sParent, const std::string& sName) {
    return sParent.empty() ? sName : sParent + "/" + sName;
}

Refusal Changed(const std::string& sPath) {
    return {kirvo::status::ERROR_SHARING_VIOLATION,
            "changed while the folder was copied: " +
                (sPath.empty() ? std::string("the folder itself") : sPath)};
}

// An entry's extended attributes are reached through an open descriptor when there is
// one, else by name in its folder, as "/proc/self/fd/N/NAME" with the l-calls, which
// follow nothing past the folder's own descriptor.
class XattrTarget {
public:
    // bReplace: an attribute already there takes the new value (a top folder opened again
    // after a crash), else it is an error.
    explicit XattrTarget(int nFd, bool bReplace = false)
        : m_nFd(nFd), m_nSetFlags(bReplace ? 0 : XATTR_CREATE) {}
    XattrTarget(int nDir, const std::string& sName)
        : m_sPath("/proc/self/fd/" + std::to_string(nDir) + "/" + sName) {}

    ssize_t List(char* pBuffer, std::size_t nSize) const {
        return m_nFd >= 0 ? flistxattr(m_nFd, pBuffer, nSize)
                          : llistxattr(m_sPath.c_str(), pBuffer, nSize);
    }
    ssize_t Get(const char* pszName, void* pBuffer, std::size_t nSize) const {
        return m_nFd >= 0 ? fgetxattr(m_nFd, pszName, pBuffer, nSize)
                          : lgetxattr(m_sPath.c_str(), pszName, pBuffer, nSize);
    }
    int Set(const char* pszName, const void* pValue, std::size_t nSize) const {
        return m_nFd >= 0 ? fsetxattr(m_nFd, pszName, pValue, nSize, m_nSetFlags)
                          : lsetxattr(m_sPath.c_str(), pszName, pValue, nSize, m_nSetFlags);
    }

private:
    int m_nFd = -1;
    int m_nSetFlags = XATTR_CREATE;
    std::string m_sPath;
};

// Sizes can grow between asking and reading; ERANGE means ask again.
template <typename Call> std::optional<std::vector<char>> ReadSized(Call call) {
    for (;;) {
        const ssize_t nSize = call(nullptr, 0);
        if (nSize <= 0) {
            return nSize == 0 ? std::optional<std::vector<char>>(std::in_place) : std::nullopt;
        }
        std::vector<char> bytes(static_cast<std::size_t>(nSize));
        const ssize_t nRead = call(bytes.data(), bytes.size());
        if (nRead >= 0) {
            bytes.resize(static_cast<std::size_t>(nRead));
            return bytes;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
    }
}

// xfs shows an ACL twice: as system.posix_acl_* and as its own stored form,
// trusted.SGI_ACL_*. Setting the first sets the second, so the second is copied only where
// it stands alone.
bool IsSecondShowingOfAnAcl(const std::vector<char>& names, const char* pszName) {
    static constexpr std::pair<std::string_view, std::string_view> kShown[] = {
        {"trusted.SGI_ACL_FILE", "system.posix_acl_access"},
        {"trusted.SGI_ACL_DEFAULT", "system.posix_acl_default"},
    };
    for (const auto& [svStored, svShown] : kShown) {
        if (svStored != pszName) {
            continue;
        }
        for (std::size_t nAt = 0; nAt < names.size();) {
            const std::string_view svName(names.data() + nAt);
            if (svName == svShown) {
                return true;
            }
            nAt += svName.size() + 1;
        }
    }
    return false;
}

// The encryption context is not among the listed names: the kernel gives each new
// entry its own from the folder it is made in.
Result<void> CopyXattrs(const XattrTarget& from, const XattrTarget& to, const std::string& sPath,
                        const std::vector<std::string>& drop = {}) {
    const auto names =
        ReadSized([&](char* pBuffer, std::size_t nSize) { return from.List(pBuffer, nSize); });
    if (!names) {
        if (errno == ENOTSUP) {
            return {};
        }
        return ErrnoRefusal(errno, "listing the attributes of " + sPath);
    }
    for (std::size_t nAt = 0; nAt < names->size();) {
        const char* pszName = names->data() + nAt;
        nAt += std::char_traits<char>::length(pszName) + 1;
        if (std::find(drop.begin(), drop.end(), pszName) != drop.end() ||
            IsSecondShowingOfAnAcl(*names, pszName)) {
            continue;
        }
        const auto value = ReadSized(
            [&](char* pBuffer, std::size_t nSize) { return from.Get(pszName, pBuffer, nSize); });
        if (!value) {
            if (errno == ENODATA) {
                continue; // removed meanwhile: the final comparison sees the change
            }
            return ErrnoRefusal(errno,
                                std::string("reading the attribute ") + pszName + " of " + sPath);
        }
        if (to.Set(pszName, value->data(), value->size()) != 0) {
            return ErrnoRefusal(errno,
                                std::string("setting the attribute ") + pszName + " on " + sPath);
        }
    }
    return {};
}

// The owner first (it clears set-id bits), the attributes (an ACL sets mode bits), the mode,
// the times last.
Result<void> FinishFd(int nSource, int nDest, const struct statx& st, const std::string& sPath,
                      const std::vector<std::string>& drop = {}, bool bReplace = false) {
    if (fchown(nDest, st.stx_uid, st.stx_gid) != 0) {
        return ErrnoRefusal(errno, "setting the owner of " + sPath);
    }
    if (auto done = CopyXattrs(XattrTarget(nSource), XattrTarget(nDest, bReplace), sPath, drop);
        !done) {
        return Unexpected(std::move(done.error()));
    }
    if (fchmod(nDest, st.stx_mode & 07777) != 0) {
        return ErrnoRefusal(errno, "setting the mode of " + sPath);
    }
    const timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                               {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
    if (futimens(nDest, times) != 0) {
        return ErrnoRefusal(errno, "setting the times of " + sPath);
    }
    return {};
}

// Folders are copied side by side, each by one worker: the next folder's names are read
// while another's files are written, which a cold cache and a queueing disk reward. A
// folder is finished (owner, attributes, mode, times) once all below it is copied. Each
// entry is opened by its name in its folder, the source's and the copy's, held open while
// an entry waits to be opened in them: a path of any length is copied, and no more folders
// are held than a walk holds.
class Copier {
public:
    Copier(int nSourceTop, int nDestTop, const Snapshot& snapshot, Progress& progress,
           const PausePoint& pause)
        : m_nSourceTop(nSourceTop), m_nDestTop(nDestTop), m_snapshot(snapshot),
          m_progress(progress), m_pause(pause) {}

    Result<void> Run() {
        m_queue.push_back(std::make_shared<Folder>());
        std::vector<std::thread> workers;
        const unsigned nWorkers = ConversionWorkers();
        for (unsigned i = 1; i < nWorkers; ++i) {
            workers.emplace_back([this] { Work(); });
        }
        Work();
        for (std::thread& worker : workers) {
            worker.join();
        }
        if (m_failure) {
            return Unexpected(std::move(*m_failure));
        }
        return {};
    }

    // What was copied, as a snapshot with the top it began from.
    Snapshot Copied() const {
        Snapshot copied;
        copied.top = m_snapshot.top;
        copied.below = m_copied;
        copied.totals.nEntries = m_nCopied + 1;
        return copied;
    }

private:
    enum class Kind { Folder, File, Part };

    // A folder, a large file that a worker of its own copies, or a part of such a file.
    // Each lives while it waits or is worked on, while an entry below it does, or while a
    // file with several names has its first copy in it: the copy holds no more of them than
    // a walk holds, at any size of tree.
    struct Folder : std::enable_shared_from_this<Folder> {
        Folder() = default;
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        // A long line of parents is let go one at a time, not by recursion.
        ~Folder() {
            for (std::shared_ptr<Folder> pUp = std::move(pParent); pUp && pUp.use_count() == 1;) {
                pUp = std::move(pUp->pParent);
            }
        }

        // Its path below the top, made when a message or the sum needs it: a record keeps
        // only its own name, so that a long line of parents holds no path of each.
        std::string Path() const {
            std::vector<const Folder*> line;
            for (const Folder* pAt = this; pAt->pParent != nullptr; pAt = pAt->pParent.get()) {
                if (pAt->kind != Kind::Part) {
                    line.push_back(pAt);
                }
            }
            std::string sPath;
            for (auto it = line.rbegin(); it != line.rend(); ++it) {
                sPath += sPath.empty() ? "" : "/";
                sPath += (*it)->sName;
            }
            return sPath;
        }

        std::string sName;  // in its parent
        struct statx st {}; // the source entry as its parent's worker saw it
        std::shared_ptr<Folder> pParent;
        Kind kind = Kind::Folder;
        off_t nFrom = 0; // a part's bytes
        off_t nTo = 0;
        // Its own names and each entry below it given to another worker, not yet done.
        std::atomic<std::size_t> nPending{1};
        // The source and the copy: a large file's from its worker until it is finished (its
        // parts copy through them), a folder's from its worker until nothing needs them.
        // A folder's are guarded by m_heldMutex, bHeld while they are open.
        UniqueFd from;
        UniqueFd to;
        bool bHeld = false;
        // What needs a folder's descriptors: its own names, the subfolders not yet opened
        // and the large files not yet finished in it.
        std::atomic<std::size_t> nUsers{1};
    };

    struct Opened {
        UniqueFd from;
        UniqueFd to;
    };

    void Work() {
        for (;;) {
            std::shared_ptr<Folder> pFolder;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_queue.empty() || m_nBusy == 0 || m_failure; });
                if (m_failure || m_queue.empty()) {
                    m_wake.notify_all();
                    return;
                }
                pFolder = m_queue.back();
                m_queue.pop_back();
                ++m_nBusy;
            }
            auto done = pFolder->kind == Kind::Folder ? CopyFolder(*pFolder)
                        : pFolder->kind == Kind::File ? CopyLargeFile(*pFolder)
                                                      : CopyPart(*pFolder);
            if (done) {
                done =
                    Release(pFolder->kind == Kind::Part ? pFolder->pParent.get() : pFolder.get());
            }
            if (pFolder->kind == Kind::Folder) {
                LetGo(*pFolder);
            }
            std::lock_guard lock(m_mutex);
            if (!done && !m_failure) {
                m_failure = std::move(done.error()); // cancelled
            }
            --m_nBusy;
            m_wake.notify_all();
        }
    }

    bool Stopped() const {
        return Cancelled(m_progress) || m_bFailed.load(std::memory_order_relaxed);
    }

    static Result<void> Stop() {
        return Refusal{kirvo::status::ERROR_OPERATION_ABORTED, "cancelled"};
    }

    // One entry done: counted, and a test's pause point, one at a time so that the
    // counts it sees only grow.
    void EntryDone() {
        if (!m_pause) {
            ++m_progress.nEntriesDone;
            return;
        }
        std::lock_guard lock(m_pauseMutex);
        ++m_progress.nEntriesDone;
        m_pause("entry-copied");
    }

    // The first failure is kept, before the others stop at their next entry or chunk.
    Result<void> Fail(Result<void> done) {
        if (!done) {
            std::lock_guard lock(m_mutex);
            if (!m_failure) {
                m_failure = done.error();
            }
            m_bFailed = true;
            m_wake.notify_all();
        }
        return done;
    }

    Result<void> CopyFolder(Folder& folder) {
        const std::string sPath = folder.Path();
        const bool bTop = folder.pParent == nullptr;
        UniqueFd from = OpenBeneath(bTop ? m_nSourceTop : folder.pParent->from.Get(), folder.sName,
                                    O_RDONLY | O_DIRECTORY | O_NOATIME | O_NOFOLLOW);
        struct statx opened {};
        if (!from.Valid() || !StatEntry(from.Get(), "", opened)) {
            return Fail(errno == ENOENT || errno == ELOOP || errno == ENOTDIR
                            ? Changed(sPath)
                            : ErrnoRefusal(errno, "opening the folder " + sPath));
        }
        if ((bTop ? m_snapshot.top.nIno : folder.st.stx_ino) != opened.stx_ino) {
            return Fail(Changed(sPath));
        }
        UniqueFd to = OpenBeneath(bTop ? m_nDestTop : folder.pParent->to.Get(), folder.sName,
                                  O_RDONLY | O_DIRECTORY);
        if (!to.Valid()) {
            return Fail(ErrnoRefusal(errno, "opening the new folder " + sPath));
        }
        {
            std::lock_guard lock(m_heldMutex);
            folder.from = std::move(from);
            folder.to = std::move(to);
            folder.bHeld = true;
        }
        if (!bTop) {
            LetGo(*folder.pParent);
        }
        const auto names = ReadNames(folder.from.Get());
        if (!names) {
            return Fail(ErrnoRefusal(errno, "reading the folder " + sPath));
        }
        EntryDigest copied;
        for (const std::string& sName : *names) {
            if (Stopped()) {
                return Stop();
            }
            const std::string sEntry = Join(sPath, sName);
            bool bQueued = false; // counted by the worker that finishes it
            if (auto done = CopyEntry(folder, folder.from.Get(), folder.to.Get(), sName, sEntry,
                                      copied, bQueued);
                !done) {
                return Fail(std::move(done));
            }
            if (!bQueued) {
                EntryDone();
            }
        }
        std::lock_guard lock(m_mutex);
        m_copied.Add(copied);
        m_nCopied += names->size();
        return {};
    }

    // One fewer entry needs the folder's descriptors; the last lets go of them.
    void LetGo(Folder& folder) {
        if (folder.nUsers.fetch_sub(1) != 1) {
            return;
        }
        Opened gone; // closed once the lock is
        std::lock_guard lock(m_heldMutex);
        if (folder.bHeld) {
            gone = {std::move(folder.from), std::move(folder.to)};
            folder.bHeld = false;
        }
    }

    // One of the entry's pending parts is done; the last one finishes it and passes on to
    // the folder above. A large file holds its folder open until it is finished.
    Result<void> Release(Folder* pEntry) {
        Opened below; // the entry finished in the step before
        bool bFileBelow = false;
        for (; pEntry != nullptr; pEntry = pEntry->pParent.get()) {
            const bool bLast = pEntry->nPending.fetch_sub(1) == 1;
            Result<void> done;
            if (bLast && pEntry->pParent != nullptr) {
                done = Finish(*pEntry, below);
            }
            if (bFileBelow) {
                LetGo(*pEntry);
            }
            if (!bLast || pEntry->pParent == nullptr) {
                return {}; // the top is finished by OpenCopy
            }
            if (!done) {
                return Fail(std::move(done));
            }
            EntryDone();
            bFileBelow = pEntry->kind == Kind::File;
        }
        return {};
    }

    // With the entry's own descriptors, or, for a folder that let go of its own, with its
    // source and copy opened again as ".." of the subfolder finished before it; those are
    // left in below for the folder above.
    Result<void> Finish(Folder& entry, Opened& below) {
        Opened opened;
        {
            std::lock_guard lock(m_heldMutex);
            opened = {std::move(entry.from), std::move(entry.to)};
            entry.bHeld = false;
        }
        if (!opened.from.Valid()) {
            opened.from = UniqueFd(
                openat(below.from.Get(), "..", O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC));
            struct statx st {};
            if (!opened.from.Valid() || !StatEntry(opened.from.Get(), "", st) ||
                st.stx_ino != entry.st.stx_ino) {
                return Changed(entry.Path());
            }
            opened.to = UniqueFd(openat(below.to.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!opened.to.Valid()) {
                return ErrnoRefusal(errno, "opening the new folder " + entry.Path());
            }
        }
        if (auto done = FinishFd(opened.from.Get(), opened.to.Get(), entry.st, entry.Path());
            !done) {
            return done;
        }
        below = std::move(opened);
        return {};
    }

    // The entry's stamp, as it is copied, goes into copied: the copy is the snapshot's
    // tree once every folder's add up to it.
    Result<void> CopyEntry(Folder& folder, int nSource, int nDest, const std::string& sName,
                           const std::string& sPath, EntryDigest& copied, bool& bQueued) {
        struct statx st {};
        if (!StatEntry(nSource, sName.c_str(), st)) {
            return errno == ENOENT ? Changed(sPath) : ErrnoRefusal(errno, "looking at " + sPath);
        }
        copied.Add(sPath, StampOf(st));
        if (S_ISDIR(st.stx_mode)) {
            bQueued = true;
            return AddSubfolder(folder, nDest, sName, st, sPath);
        }
        if (st.stx_nlink > 1) {
            // Each copy of a file with several names waits for the first, which is whole
            // once its worker lets go.
            std::lock_guard lock(m_linksMutex);
            const auto itFirst = m_links.find(st.stx_ino);
            if (itFirst != m_links.end()) {
                return Link(itFirst->second, nDest, sName, sPath);
            }
            m_links.emplace(st.stx_ino, FirstCopy{folder.shared_from_this(), sName, sPath});
            return CopyKind(nSource, nDest, sName, st, sPath);
        }
        if (S_ISREG(st.stx_mode) && st.stx_size >= kLarge) {
            bQueued = true;
            Add(folder, sName, st, Kind::File);
            return {};
        }
        return CopyKind(nSource, nDest, sName, st, sPath);
    }

    // Opened by its name in the folders its folder's worker held: the stamps compared
    // after the open show it is the file that worker looked at. A file without holes is
    // copied in parts side by side, the first here; it is finished once the last part is.
    Result<void> CopyLargeFile(Folder& file) {
        file.from = OpenBeneath(file.pParent->from.Get(), file.sName,
                                O_RDONLY | O_NOATIME | O_NONBLOCK | O_NOFOLLOW);
        struct statx opened {};
        if (!file.from.Valid() || !StatEntry(file.from.Get(), "", opened) ||
            !(StampOf(opened) == StampOf(file.st))) {
            return Fail(Changed(file.Path()));
        }
        file.to = OpenBeneath(file.pParent->to.Get(), file.sName,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!file.to.Valid()) {
            return Fail(ErrnoRefusal(errno, "making " + file.Path()));
        }
        const auto nEnd = static_cast<off_t>(file.st.stx_size);
        if (file.st.stx_blocks * 512 < file.st.stx_size) {
            return Fail(CopyData(file.from.Get(), file.to.Get(), file.st, file.Path()));
        }
        constexpr auto nPart = static_cast<off_t>(kLarge);
        for (off_t nAt = nPart; nAt < nEnd; nAt += nPart) {
            Add(file, file.sName, file.st, Kind::Part, nAt, std::min(nEnd, nAt + nPart));
        }
        return Fail(
            CopyRange(file.from.Get(), file.to.Get(), 0, std::min(nEnd, nPart), file.Path()));
    }

    // Through the file's descriptors, each part at its own offsets.
    Result<void> CopyPart(Folder& part) {
        const Folder& file = *part.pParent;
        return Fail(CopyRange(file.from.Get(), file.to.Get(), part.nFrom, part.nTo, part.Path()));
    }

    Result<void> CopyKind(int nSource, int nDest, const std::string& sName, const struct statx& st,
                          const std::string& sPath) {
        switch (st.stx_mode & S_IFMT) {
        case S_IFREG:
            return CopyFile(nSource, nDest, sName, st, sPath);
        case S_IFLNK:
            return CopySymlink(nSource, nDest, sName, st, sPath);
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK:
            return CopyNode(nSource, nDest, sName, st, sPath);
        default:
            return Refusal{kirvo::status::ERROR_CANT_ACCESS_FILE,
                           "an entry of a kind that cannot be copied: " + sPath};
        }
    }

    // Where the first copy of a file with several names was made.
    struct FirstCopy {
        std::shared_ptr<const Folder> pFolder;
        std::string sName;
        std::string sPath;
    };

    // The first copy's folder as it is held, else opened a name at a time from its nearest
    // folder still held, or the top.
    Result<void> Link(const FirstCopy& first, int nDest, const std::string& sName,
                      const std::string& sPath) {
        std::vector<const Folder*> down;
        UniqueFd opened;
        {
            std::lock_guard lock(m_heldMutex);
            const Folder* pHeld = first.pFolder.get();
            for (; !pHeld->bHeld && pHeld->pParent != nullptr; pHeld = pHeld->pParent.get()) {
                down.push_back(pHeld);
            }
            const int nHeld = pHeld->bHeld ? pHeld->to.Get() : m_nDestTop;
            if (down.empty()) {
                if (linkat(nHeld, first.sName.c_str(), nDest, sName.c_str(), 0) != 0) {
                    return ErrnoRefusal(errno, "linking " + sPath + " to " + first.sPath);
                }
                return {};
            }
            opened = OpenBeneath(nHeld, down.back()->sName, O_PATH | O_DIRECTORY);
            down.pop_back();
        }
        for (; opened.Valid() && !down.empty(); down.pop_back()) {
            opened = OpenBeneath(opened.Get(), down.back()->sName, O_PATH | O_DIRECTORY);
        }
        if (!opened.Valid() ||
            linkat(opened.Get(), first.sName.c_str(), nDest, sName.c_str(), 0) != 0) {
            return ErrnoRefusal(errno, "linking " + sPath + " to " + first.sPath);
        }
        return {};
    }

    Result<void> AddSubfolder(Folder& folder, int nDest, const std::string& sName,
                              const struct statx& st, const std::string& sPath) {
        if (mkdirat(nDest, sName.c_str(), 0700) != 0) {
            return ErrnoRefusal(errno, "making the folder " + sPath);
        }
        Add(folder, sName, st, Kind::Folder);
        return {};
    }

    // Queued for the next free worker; its part of the parent is pending until it is done.
    void Add(Folder& folder, const std::string& sName, const struct statx& st, Kind kind,
             off_t nFrom = 0, off_t nTo = 0) {
        auto pChild = std::make_shared<Folder>();
        pChild->sName = sName;
        pChild->st = st;
        pChild->pParent = folder.shared_from_this();
        pChild->kind = kind;
        pChild->nFrom = nFrom;
        pChild->nTo = nTo;
        ++folder.nPending;
        if (kind != Kind::Part) {
            ++folder.nUsers;
        }
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(pChild));
        m_wake.notify_one();
    }

    Result<void> CopyFile(int nSource, int nDest, const std::string& sName, const struct statx& st,
                          const std::string& sPath) {
        const UniqueFd from = OpenBeneath(nSource, sName, O_RDONLY | O_NOATIME | O_NONBLOCK);
        if (!from.Valid()) {
            return ErrnoRefusal(errno, "opening " + sPath);
        }
        struct statx opened {};
        if (!StatEntry(from.Get(), "", opened) || !(StampOf(opened) == StampOf(st))) {
            return Changed(sPath);
        }
        const UniqueFd to = OpenBeneath(nDest, sName, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!to.Valid()) {
            return ErrnoRefusal(errno, "making " + sPath);
        }
        if (auto done = CopyData(from.Get(), to.Get(), st, sPath); !done) {
            return Unexpected(std::move(done.error()));
        }
        // A change during the copy moves the file's change time, which the checks before
        // and after the swap compare.
        return FinishFd(from.Get(), to.Get(), st, sPath);
    }

    // A file whose blocks cover its size has no hole and is copied whole; else data ranges
    // only, so that holes stay holes, and the size is set last for a hole at the end.
    Result<void> CopyData(int nFrom, int nTo, const struct statx& st, const std::string& sPath) {
        const auto nEnd = static_cast<off_t>(st.stx_size);
        if (st.stx_blocks * 512 >= st.stx_size) {
            return CopyRange(nFrom, nTo, 0, nEnd, sPath);
        }
        off_t nAt = 0;
        while (nAt < nEnd) {
            const off_t nData = lseek(nFrom, nAt, SEEK_DATA);
            if (nData < 0) {
                if (errno == ENXIO) {
                    break;
                }
                return ErrnoRefusal(errno, "reading " + sPath);
            }
            off_t nHole = lseek(nFrom, nData, SEEK_HOLE);
            if (nHole < 0) {
                return ErrnoRefusal(errno, "reading " + sPath);
            }
            nHole = std::min(nHole, nEnd);
            m_progress.nBytesDone += static_cast<std::uint64_t>(nData - nAt);
            if (auto done = CopyRange(nFrom, nTo, nData, nHole, sPath); !done) {
                return done;
            }
            nAt = nHole;
        }
        m_progress.nBytesDone += static_cast<std::uint64_t>(nEnd - std::min(nAt, nEnd));
        if (ftruncate(nTo, nEnd) != 0) {
            return ErrnoRefusal(errno, "writing " + sPath);
        }
        return {};
    }

    // In the kernel where it can (no copy through this process), a run at a time so that
    // a cancel is seen; read and write, a buffer at a time, where the filesystem refuses,
    // as it may between a plaintext and an encrypted folder. A large part goes in longer
    // runs, its source read ahead for and dropped from the cache behind the copy, which is
    // all the conversion reads of it.
    Result<void> CopyRange(int nFrom, int nTo, off_t nPos, off_t nEnd, const std::string& sPath) {
        const bool bLarge = nEnd - nPos >= static_cast<off_t>(kLarge);
        if (bLarge) {
            posix_fadvise(nFrom, nPos, nEnd - nPos, POSIX_FADV_SEQUENTIAL);
        }
        while (nPos < nEnd) {
            if (Stopped()) {
                return Stop();
            }
            const bool bInKernel = m_bInKernel.load(std::memory_order_relaxed);
            const auto nRun = static_cast<off_t>(bInKernel && bLarge ? kRun : kChunk);
            const auto nWant = static_cast<std::size_t>(std::min<off_t>(nEnd - nPos, nRun));
            ssize_t nDone = -1;
            if (bInKernel) {
                off_t nIn = nPos;
                off_t nOut = nPos;
                nDone = copy_file_range(nFrom, &nIn, nTo, &nOut, nWant, 0);
                if (nDone < 0 &&
                    (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                    m_bInKernel = false;
                    continue;
                }
            } else {
                nDone = ReadWrite(nFrom, nTo, nPos, nWant);
            }
            if (nDone < 0) {
                return ErrnoRefusal(errno, "copying " + sPath);
            }
            if (nDone == 0) {
                return Changed(sPath); // shorter than it was
            }
            if (bLarge) {
                // Written back as the copy goes on, while the next run is read: the
                // flush before the swap then finds little left to write.
                sync_file_range(nTo, nPos, nDone, SYNC_FILE_RANGE_WRITE);
                posix_fadvise(nFrom, nPos, nDone, POSIX_FADV_DONTNEED);
            }
            nPos += nDone;
            m_progress.nBytesDone += static_cast<std::uint64_t>(nDone);
        }
        return {};
    }

    static ssize_t ReadWrite(int nFrom, int nTo, off_t nPos, std::size_t nWant) {
        thread_local std::vector<char> buffer(kChunk);
        const ssize_t nRead = pread(nFrom, buffer.data(), nWant, nPos);
        if (nRead <= 0) {
            return nRead;
        }
        for (ssize_t nDone = 0; nDone < nRead;) {
            const ssize_t nWritten = pwrite(nTo, buffer.data() + nDone,
                                            static_cast<std::size_t>(nRead - nDone), nPos + nDone);
            if (nWritten < 0) {
                return -1;
            }
            nDone += nWritten;
        }
        return nRead;
    }

    Result<void> CopySymlink(int nSource, int nDest, const std::string& sName,
                             const struct statx& st, const std::string& sPath) {
        std::string target(static_cast<std::size_t>(st.stx_size) + 1, '\0');
        const ssize_t nLength = readlinkat(nSource, sName.c_str(), target.data(), target.size());
        if (nLength < 0) {
            return ErrnoRefusal(errno, "reading the link " + sPath);
        }
        if (static_cast<std::uint64_t>(nLength) != st.stx_size) {
            return Changed(sPath);
        }
        target.resize(static_cast<std::size_t>(nLength));
        if (symlinkat(target.c_str(), nDest, sName.c_str()) != 0) {
            return ErrnoRefusal(errno, "making the link " + sPath);
        }
        return FinishByName(nSource, nDest, sName, st, sPath);
    }

    Result<void> CopyNode(int nSource, int nDest, const std::string& sName, const struct statx& st,
                          const std::string& sPath) {
        const dev_t nDevice = makedev(st.stx_rdev_major, st.stx_rdev_minor);
        if (mknodat(nDest, sName.c_str(), (st.stx_mode & S_IFMT) | 0600, nDevice) != 0) {
            return ErrnoRefusal(errno, "making " + sPath);
        }
        return FinishByName(nSource, nDest, sName, st, sPath);
    }

    // Entries that are not opened (a device might act on an open): by name in folders
    // that only root can write to.
    Result<void> FinishByName(int nSource, int nDest, const std::string& sName,
                              const struct statx& st, const std::string& sPath) {
        const char* pszName = sName.c_str();
        if (fchownat(nDest, pszName, st.stx_uid, st.stx_gid, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoRefusal(errno, "setting the owner of " + sPath);
        }
        if (auto done = CopyXattrs(XattrTarget(nSource, sName), XattrTarget(nDest, sName), sPath);
            !done) {
            return Unexpected(std::move(done.error()));
        }
        if (!S_ISLNK(st.stx_mode) && fchmodat(nDest, pszName, st.stx_mode & 07777, 0) != 0) {
            return ErrnoRefusal(errno, "setting the mode of " + sPath);
        }
        const timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                                   {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
        if (utimensat(nDest, pszName, times, AT_SYMLINK_NOFOLLOW) != 0) {
            return ErrnoRefusal(errno, "setting the times of " + sPath);
        }
        return {};
    }

    int m_nSourceTop;
    int m_nDestTop;
    const Snapshot& m_snapshot;
    Progress& m_progress;
    const PausePoint& m_pause;
    std::mutex m_pauseMutex;
    std::atomic<bool> m_bInKernel{true};
    std::atomic<bool> m_bFailed{false};

    std::mutex m_mutex; // the queue and what goes with it
    std::condition_variable m_wake;
    // Last in, first out: a tree's depth before its breadth.
    std::vector<std::shared_ptr<Folder>> m_queue;
    unsigned m_nBusy = 0;
    std::optional<Refusal> m_failure;
    EntryDigest m_copied; // of every entry below the top, as it was copied
    std::uint64_t m_nCopied = 0;

    std::mutex m_heldMutex; // which folders' descriptors are open, for Link

    std::mutex m_linksMutex;
    // Inode of a source file with several links: its first copy.
    std::unordered_map<std::uint64_t, FirstCopy> m_links;
};

} // namespace

Result<void> CopyTree(int nSource, int nDest, const Snapshot& snapshot, Progress& progress,
                      const PausePoint& pause) {
    struct statx top {};
    if (!StatEntry(nSource, "", top)) {
        return ErrnoRefusal(errno, "looking at the folder");
    }
    if (!(snapshot.top == StampOf(top))) {
        return Changed("");
    }
    Copier copier(nSource, nDest, snapshot, progress, pause);
    if (auto done = copier.Run(); !done) {
        return Unexpected(std::move(done.error()));
    }
    if (auto same = CompareSnapshots(snapshot, copier.Copied(), false); !same) {
        return same;
    }
    ++progress.nEntriesDone;
    return {};
}

Result<void> CopyAcls(int nSource, int nDest) {
    for (const char* pszName : {"system.posix_acl_access", "system.posix_acl_default"}) {
        const auto value = ReadSized([&](char* pBuffer, std::size_t nSize) {
            return fgetxattr(nSource, pszName, pBuffer, nSize);
        });
        const bool bDone =
            value ? fsetxattr(nDest, pszName, value->data(), value->size(), 0) == 0
                  : (errno == ENODATA || errno == ENOTSUP) &&
                        (fremovexattr(nDest, pszName) == 0 || errno == ENODATA || errno == ENOTSUP);
        if (!bDone) {
            return ErrnoRefusal(errno, std::string("giving the folder its ACL ") + pszName);
        }
    }
    return {};
}

Result<void> CopyTopAttributes(int nSource, int nDest) {
    return CopyXattrs(XattrTarget(nSource), XattrTarget(nDest), "the folder itself",
                      {"system.posix_acl_access", "system.posix_acl_default"});
}

Result<void> OpenCopy(int nSource, int nDest, const std::vector<std::string>& dropTopAttributes) {
    struct statx top {};
    if (!StatEntry(nSource, "", top)) {
        return ErrnoRefusal(errno, "looking at the folder");
    }
    if (auto done = FinishFd(nSource, nDest, top, "the folder itself", dropTopAttributes, true);
        !done) {
        return Unexpected(std::move(done.error()));
    }
    if (fsync(nDest) != 0) {
        return ErrnoRefusal(errno, "flushing the folder itself");
    }
    return {};
}

} // namespace torbixd
