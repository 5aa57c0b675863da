/*
 * Serves a volume's covers as gocryptfs mounts. The store says what is covered, m_pRecords which
 * mounts are torbixd's, and m_keys, m_takenBack and m_removing how each key stands. Open ends
 * broken conversions, then takes back the views of an earlier run. AddKey mounts a key's covers on
 * threads and RemoveKey unmounts them, while Cover and Uncover answer at once or hand back
 * deferred work. m_mutex guards what the mounting threads share with the rest: the generations and
 * the results in m_mounting.
 */
#include "gocryptfs/gocryptfs_backend.h"

#include "base/log.h"
#include "base/open_beneath.h"
#include "conversion/conversion_journal.h"
#include "conversion/tree_owner.h"
#include "driver/conversion_job.h"
#include "driver/folder_access.h"
#include "driver/folder_names.h"
#include "protocol/status_codes.h"
#include "gocryptfs/empty_cover.h"
#include "gocryptfs/placeholder.h"
#include "gocryptfs/program.h"
#include "protocol/wire.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace torbixd {
namespace {} // namespace

MessageResult<std::unique_ptr<GocryptfsBackend>>
GocryptfsBackend::Open(const std::string& sDevice, const std::string& sMountPoint,
                       int nStateDirectory) {
    if (const std::string sMissing = GocryptfsMissing(); !sMissing.empty()) {
        return Unexpected(sMissing);
    }
    UniqueFd root(::open(sMountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.Valid()) {
        return Unexpected("cannot open " + sMountPoint + ": " + std::strerror(errno));
    }
    // The store keeps root's bare number and does not own it, so root is moved into the backend
    // below and must stay open as long as the store is used.
    auto store = CoverStore::Open(root.Get());
    if (!store) {
        return Unexpected(store.error());
    }
    if (const std::string sPlanted = PlantedCovers(root.Get()); !sPlanted.empty()) {
        Log(sDevice, ": ", sPlanted, ", not torbixd's: covers are refused until it is removed");
    }
    auto records = ViewRecords::Load(nStateDirectory, sDevice, root.Get());
    if (!records) {
        return Unexpected(records.error());
    }
    std::unique_ptr<GocryptfsBackend> pBackend(
        new GocryptfsBackend(sDevice, sMountPoint, std::move(root), std::move(*store),
                             std::move(*records), nStateDirectory));
    // Recovery comes first, because it can turn a half-made cover into a plain folder or a
    // finished one. TakeBackViews then reads the store as recovery left it, and puts placeholders
    // just on what is covered now.
    pBackend->RecoverConversions();
    pBackend->TakeBackViews();
    return pBackend;
}

GocryptfsBackend::GocryptfsBackend(std::string sDevice, std::string sMountPoint, UniqueFd root,
                                   CoverStore store, std::unique_ptr<ViewRecords> pRecords,
                                   int nStateDirectory)
    : m_sDevice(std::move(sDevice)), m_sMountPoint(std::move(sMountPoint)), m_root(std::move(root)),
      m_store(std::move(store)), m_pRecords(std::move(pRecords)),
      m_nStateDirectory(nStateDirectory) {
    // btrfs and bcachefs write every change to new blocks; their old ones keep the words
    // until they are used again.
    constexpr unsigned long kBcachefsMagic = 0xca451a4e;
    struct statfs status {};
    // A failed fstatfs counts as writing in place. The answer changes the wording of a finished
    // cover's report in Converting, not how the folder is converted.
    m_bWritesAnew = ::fstatfs(m_root.Get(), &status) == 0 &&
                    (static_cast<unsigned long>(status.f_type) == BTRFS_SUPER_MAGIC ||
                     static_cast<unsigned long>(status.f_type) == kBcachefsMagic);
}

void GocryptfsBackend::RecoverConversions() {
    AwaitStartingRuns(CoversPath());
    // The qualified name picks the namespace's function; without it the call would find this
    // method itself. The target is placed with client 0, as torbixd acts here for no client.
    torbixd::RecoverConversions(
        m_sDevice, m_root.Get(), m_nStateDirectory, kGocryptfsEngine,
        [this](const Journal& journal) {
            return std::make_unique<ViewTarget>(journal.operation, Place(journal.sFolder, 0));
        },
        [this](const Journal& journal) -> std::string {
            // The folder is asked, not the journal: the cipher name it carries is what tells a
            // covered folder from a plain one, however far the conversion had come.
            const UniqueFd folder = OpenDirectoryBeneath(m_root.Get(), Relative(journal.sFolder));
            return !folder.Valid()                      ? "not to be read"
                   : CipherNameOf(folder.Get()).empty() ? "plain"
                                                        : "covered, locked until its key is added";
        });
}

// Holds pointers to the store and the records and root's bare descriptor, so a ViewPlace must not
// outlive this backend. PathOf("") gives the mount point without its last '/'.
ViewPlace GocryptfsBackend::Place(const std::string& sFolder, uid_t nClient) const {
    return {m_root.Get(), PathOf(""), CoversPath(), &m_store, m_pRecords.get(), sFolder, nClient};
}

// Starts the conversion of a folder with content, in either direction, and has it followed. The
// cipher folder named by sCipher is there already: Cover has just made it, and Uncover found it
// behind the view. begun is the journal Cover wrote before making it; Uncover has none to hand on.
FolderOutcome GocryptfsBackend::Converting(const std::string& sFolder, Operation operation,
                                           uid_t nClient, const std::string& sCipher,
                                           const SecureBytes& key, std::optional<Journal> begun) {
    const bool bCover = operation == Operation::Cover;
    auto pProgress = std::make_shared<Progress>();
    ConversionRequest request;
    request.nVolumeRoot = m_root.Get();
    request.sVolume = m_sDevice;
    request.sFolder = sFolder;
    request.operation = operation;
    request.nClient = nClient;
    request.begun = std::move(begun);
    Deferred deferred = RunConversion(
        {std::move(request),
         std::make_shared<ViewTarget>(operation, Place(sFolder, nClient), sCipher, key),
         m_nStateDirectory, pProgress,
         bCover ? kirvo::ZYNTag_FolderCovered : kirvo::ZYNTag_FolderUncovered,
         bCover ? "covered" : "uncovered",
         bCover && m_bWritesAnew
             ? "through a view; the old plaintext may remain in the filesystem's free space, "
               "which writes anew rather than in place"
             : "through a view"});
    if (bCover) {
        const auto cipher = m_store.Read(sCipher);
        // Wraps the callback that RunConversion gave: that one runs first, then, after a success,
        // the key is looked at again, as it may have been deleted during the copy. The wrapper
        // holds this, so the backend must outlive the conversion.
        deferred.finished = [this, sFolder, nKey = cipher ? cipher->nKey : 0,
                             finished = std::move(deferred.finished)](const Finished& outcome) {
            finished(outcome);
            if (outcome) {
                LockIfKeyGone(sFolder, nKey);
            }
        };
    }
    // Until the end the folder keeps the answer it had before: not covered while it is being
    // covered, key loaded while it is being uncovered. This comes after the wrapping above, so
    // that deferred already carries the key check.
    m_conversions.Follow(sFolder, bCover,
                         static_cast<std::uint8_t>(bCover ? kirvo::ACCESS_TEST_NOT_COVERED
                                                          : kirvo::ACCESS_TEST_KEY_LOADED),
                         pProgress, deferred);
    return deferred;
}

// Each cover is a gocryptfs process and a mount while its key is loaded: a bound for each
// user who is not root, and one in all, keep any one user from starving the machine.
Result<void> GocryptfsBackend::CheckRoomForCover(uid_t nClient) const {
    constexpr std::size_t kMostCovers = 512;
    constexpr std::size_t kMostCoversOfAUser = 64;
    std::size_t nAll = 0;
    std::size_t nClients = 0;
    // A cipher folder is given the owner of the folder it covers, so its uid says whose cover it
    // is. For root none is opened, as just the total binds root. A user with 63 covers may add
    // one, with 64 none.
    for (const CipherFolder& cipher : m_store.List()) {
        ++nAll;
        struct stat status {};
        const UniqueFd folder = nClient != 0 ? m_store.OpenCipher(cipher.sName) : UniqueFd();
        nClients +=
            folder.Valid() && ::fstat(folder.Get(), &status) == 0 && status.st_uid == nClient ? 1
                                                                                              : 0;
    }
    if (nAll >= kMostCovers) {
        return Refusal{kirvo::status::ERROR_NOT_ENOUGH_QUOTA, "the volume has " +
                                                                  std::to_string(kMostCovers) +
                                                                  " covers, the most it takes"};
    }
    if (nClient != 0 && nClients >= kMostCoversOfAUser) {
        return Refusal{kirvo::status::ERROR_NOT_ENOUGH_QUOTA,
                       "uid " + std::to_string(nClient) + " has " +
                           std::to_string(kMostCoversOfAUser) +
                           " covers on the volume, the most one user may have"};
    }
    return {};
}

// A view mounted on a worker after its key was deleted is taken away at once; a cover
// whose view did not come up is locked.
void GocryptfsBackend::LockIfKeyGone(const std::string& sFolder, std::uint32_t nKey) {
    // Decides between three cases: a view whose key is held and not being removed is left alone, a
    // folder without a view gets its placeholder unless one is there, and a view whose key is gone
    // is locked. A key in m_removing counts as gone although its bytes are still in m_keys.
    const auto view = ViewAt(sFolder, false);
    if (view && m_keys.count(nKey) != 0 && m_removing.count(nKey) == 0) {
        return;
    }
    if (!view) {
        if (!ViewAt(sFolder, false, MountKind::Placeholder)) {
            const UniqueFd folder = OpenDirectoryBeneath(m_root.Get(), Relative(sFolder));
            // A folder that cannot be opened, or that names no cipher folder, gives an empty name,
            // on which PutPlaceholder does nothing: a plain folder gets no placeholder.
            PutPlaceholder(folder.Valid() ? CipherNameOf(folder.Get()) : std::string(), sFolder);
        }
        return;
    }
    const int nError = LockView(*view);
    Log(m_sDevice, ": ", sFolder, " was covered as its key was deleted; ",
        nError == 0 ? "its view is unmounted, the folder locked"
                    : std::string("its view cannot be unmounted: ") + std::strerror(-nError));
}

// A failure is logged and not passed on: without a view the folder is locked already, and the
// caller's own work stands with or without the placeholder.
void GocryptfsBackend::PutPlaceholder(const std::string& sCipher, const std::string& sFolder) {
    if (sCipher.empty()) {
        return;
    }
    if (auto placed = PlacePlaceholder(*m_pRecords, m_root.Get(), m_store, {sCipher, sFolder, 0});
        !placed) {
        Log(m_sDevice, ": ", sFolder, " is locked without its placeholder: ", placed.error().sWhy);
    }
}

// Unmounts first and puts the placeholder after, as both are mounts on the same folder. If the
// unmount fails no placeholder is put. The result is 0 or a negative errno such as -EBUSY, which
// the callers negate again for strerror.
int GocryptfsBackend::LockView(const ViewRecord& view) {
    const int nError = m_pRecords->Unmount(view);
    if (nError == 0) {
        PutPlaceholder(view.sCipher, view.sFolder);
    }
    return nError;
}

std::vector<ConversionStatus> GocryptfsBackend::Conversions() {
    return m_conversions.Statuses();
}

// The views are gocryptfs's processes, which outlive a torbixd that crashed: those that
// still answer serve their folders on, and answer AccessTest so; the others lock. Only the
// mounts the records name are torbixd's. Every other cover is locked under its
// placeholder, as after a boot, which leaves nothing mounted.
void GocryptfsBackend::TakeBackViews() {
    m_pRecords->DropDead();
    for (const ViewRecord& view : m_pRecords->All()) {
        if (view.kind == MountKind::Hidden) {
            // A conversion's view that recovery could not take away is its journal's, which
            // the next start tries again: no folder's cover.
            Log(m_sDevice, ": the view on ", view.sFolder,
                " belongs to a conversion that is not ended, and is not served");
        } else if (view.kind == MountKind::View && m_pRecords->Answers(view)) {
            if (const auto cipher = m_store.Read(view.sCipher)) {
                // Just the number of the key is known here, not its bytes: the view serves on, but
                // to cover or uncover with this key a client has to add it again.
                m_takenBack.insert(cipher->nKey);
            }
            Log(m_sDevice, ": the view of ", view.sFolder,
                " is still mounted from before, and taken back");
        } else if (view.kind == MountKind::View) {
            const int nError = LockView(view);
            Log(m_sDevice, ": the view of ", view.sFolder, " lost its gocryptfs process; ",
                nError == 0 ? "taken away, the folder is locked"
                            : std::string("cannot be taken away: ") + std::strerror(-nError));
        }
    }
    // Runs after the loop above, which has settled the mounts from before. A folder that still has
    // a record is passed over, so no placeholder is put on top of a view or of another
    // placeholder.
    for (const CipherFolder& cipher : m_store.List()) {
        if (!m_pRecords->At(cipher.sFolder)) {
            PutPlaceholder(cipher.sName, cipher.sFolder);
        }
    }
}

// The mount point ends in '/' and sFolder begins with one, so the first is dropped: "/mnt/v/" and
// "/a/b" give "/mnt/v/a/b". With "/" as the mount point the result is "/a/b".
std::string GocryptfsBackend::PathOf(const std::string& sFolder) const {
    return m_sMountPoint.substr(0, m_sMountPoint.size() - 1) + sFolder;
}

// Ends in '/', so callers append a cipher folder's name to it as it is.
std::string GocryptfsBackend::CoversPath() const {
    return m_sMountPoint + kCoversFolder + "/";
}

// With bAround a mount on a folder around sFolder counts too: for "/a/b/c" one on "/a/b" is found.
// The first match in the records' order is returned, so a caller that needs the folder's own mount
// compares sFolder afterwards.
std::optional<ViewRecord> GocryptfsBackend::ViewAt(const std::string& sFolder, bool bAround,
                                                   MountKind kind) const {
    for (const ViewRecord& record : m_pRecords->All()) {
        if (record.kind == kind &&
            (record.sFolder == sFolder || (bAround && Within(sFolder, record.sFolder)))) {
            if (m_pRecords->Live(record)) {
                return record;
            }
            // The mount behind the record is gone, so the record goes too and the search
            // continues. A lookup can therefore change the records, although the method is const.
            m_pRecords->Drop(record.sFolder);
        }
    }
    return std::nullopt;
}

// Those whose process died too: a request on one finds it dead, and locks its folder. And
// the placeholders, mounts of their own too, so that a path in a locked folder has its
// device.
std::vector<VolumeBackend::MountedView> GocryptfsBackend::Views() const {
    std::vector<MountedView> views;
    for (const ViewRecord& record : m_pRecords->All()) {
        if (record.kind != MountKind::Hidden && m_pRecords->Live(record)) {
            views.push_back({PathOf(record.sFolder), record.mount.nMount});
        }
    }
    return views;
}

std::string GocryptfsBackend::Summary() const {
    const std::size_t nCovers = m_store.List().size();
    return std::to_string(nCovers) + (nCovers == 1 ? " cover" : " covers") +
           " as gocryptfs views: AES-256-GCM contents, EME-wrapped names";
}

Result<SecureBytes> GocryptfsBackend::DeriveKey(std::uint32_t nNumber,
                                                const SecureBytes& keyString) const {
    // The salt is in memory even before the first cover, so a key derived on a volume without
    // covers still fits the covers made later.
    return DeriveMasterKey(keyString, m_store.Salt(), nNumber);
}

Result<void> GocryptfsBackend::Mount(const CipherFolder& cipher, const SecureBytes& volumeKey) {
    return MountCover(Place(cipher.sFolder, 0), cipher.sName, volumeKey);
}

// Names the cipher folders of this key whose views are mounted and answering. The folder a cipher
// folder's attribute gives must be the one the view is on; a view found elsewhere does not speak
// for the cover.
std::vector<std::string> GocryptfsBackend::ViewsUp(std::uint32_t nNumber) const {
    std::vector<std::string> up;
    for (const ViewRecord& view : m_pRecords->All()) {
        const auto cipher = m_store.Read(view.sCipher);
        if (view.kind == MountKind::View && cipher && cipher->nKey == nNumber &&
            view.sFolder == cipher->sFolder && m_pRecords->Live(view) &&
            m_pRecords->Answers(view)) {
            up.push_back(view.sCipher);
        }
    }
    return up;
}

// Splits the work in two: the names are gathered here from the backend's state, and the function
// handed back holds its own copies of them and of the path. It can so run on another thread
// without touching the backend.
VolumeBackend::FitWork GocryptfsBackend::FitKey(std::uint32_t nNumber, bool bAll) const {
    // Without bAll, AddKey needs to know only of the views taken back.
    std::vector<std::string> names;
    if (bAll) {
        for (const CipherFolder& cipher : m_store.List()) {
            if (cipher.nKey == nNumber) {
                names.push_back(cipher.sName);
            }
        }
    } else if (m_takenBack.count(nNumber) != 0) {
        names = ViewsUp(nNumber);
    }
    return [names = std::move(names),
            sCovers = CoversPath()](const SecureBytes& volumeKey) -> Result<KeyFit> {
        KeyFit fit;
        fit.covers = names;
        for (const std::string& sName : names) {
            // Two kinds of no: an error means the cover could not be tried and ends the whole
            // work, while false means the key does not open it and merely leaves it out of opened.
            const auto opens = OpensCipherFolder(sCovers + sName, volumeKey);
            if (!opens) {
                return Refusal{opens.error().nError,
                               "cover " + sName + " cannot be tried: " + opens.error().sWhy};
            }
            if (*opens) {
                fit.opened.push_back(sName);
            }
        }
        return fit;
    };
}

// Held with its string: the same bytes. Taken back: it opens every view that is up.
bool GocryptfsBackend::HoldsKey(std::uint32_t nNumber, const SecureBytes& volumeKey,
                                const KeyFit& fit) const {
    if (const auto found = m_keys.find(nNumber); found != m_keys.end()) {
        return found->second.SameAs(volumeKey.Bytes());
    }
    if (m_takenBack.count(nNumber) == 0) {
        return false;
    }
    // Asked again now, since a view may have gone since fit was worked out. With views A and B up
    // and only A in fit.opened the answer is no; if B has died in between, it is yes.
    const std::vector<std::string> up = ViewsUp(nNumber);
    // The test for empty is needed because all_of is true of an empty list: with no view up, any
    // key at all would pass as the one held.
    return !up.empty() && std::all_of(up.begin(), up.end(), [&fit](const std::string& sName) {
        return std::find(fit.opened.begin(), fit.opened.end(), sName) != fit.opened.end();
    });
}

Result<void> GocryptfsBackend::AddKey(std::uint32_t nNumber, const SecureBytes& volumeKey,
                                      const KeyFit& fit) {
    // The copy is made and checked before any state changes, so a refusal leaves the key held
    // before, and its views, as they were.
    SecureBytes kept(volumeKey.Bytes());
    if (!kept.Valid()) {
        return Refusal{kirvo::status::ERROR_NOT_ENOUGH_MEMORY, "no locked memory for the key"};
    }
    m_keys.insert_or_assign(nNumber, std::move(kept));
    // Adding the key again calls off a delete that busy files had kept from ending.
    m_removing.erase(nNumber);
    {
        const std::lock_guard lock(m_mutex);
        // Mounts still running with the bytes held before see that the number changed, and take
        // their views down again when they finish.
        ++m_generations[nNumber];
    }
    // A view taken back that the key does not open holds another key: it is mounted again
    // with this one, and stays locked.
    MountCovers(nNumber, m_takenBack.erase(nNumber) != 0, fit.opened);
    // Success means that the key is held. A cover that could not be mounted stays locked and is
    // logged by TakeOpenings, but does not fail the add.
    return {};
}

// A key being removed is left alone, as mounting its covers again would work against the delete.
// With bAnew false the views that answer are kept, so this mounts just the covers whose view is
// missing or dead.
void GocryptfsBackend::ReopenCovers(std::uint32_t nNumber) {
    if (m_keys.count(nNumber) != 0 && m_removing.count(nNumber) == 0) {
        MountCovers(nNumber, false);
    }
}

// The views are mounted side by side, each on a thread of its own: the event loop waits a
// moment for them all, which is enough for any gocryptfs that answers, and never as long
// as a client's silence limit. Those not mounted by then are logged when they are, or when
// their run is killed at its time limit.
void GocryptfsBackend::MountCovers(std::uint32_t nNumber, bool bAnew,
                                   const std::vector<std::string>& kept) {
    // Mounts that have finished are taken out first, so that Opening below reports just those
    // still running.
    TakeOpenings();
    // The threads share one copy of their own, because a mount may go on after this method
    // returns, and m_keys may lose or replace the key by then. The number must be in m_keys: at()
    // throws otherwise.
    auto pKey = std::make_shared<SecureBytes>(m_keys.at(nNumber).Bytes());
    std::uint64_t nGeneration = 0;
    {
        const std::lock_guard lock(m_mutex);
        // Read before a thread starts. AddKey and RemoveKey raise the number, so a thread that
        // finds another one at its end knows that the key it mounted with is no longer the current
        // one.
        nGeneration = m_generations[nNumber];
    }
    for (const CipherFolder& cipher : m_store.List()) {
        if (cipher.nKey != nNumber || Opening(cipher.sFolder)) {
            continue;
        }
        if (const auto view = ViewAt(cipher.sFolder, false)) {
            const bool bAnswers = m_pRecords->Answers(*view);
            const bool bKept = std::find(kept.begin(), kept.end(), cipher.sName) != kept.end();
            // An answering view stays unless bAnew is set and its cover is not in kept: that is a
            // view taken back which this key does not open. A view that does not answer is
            // unmounted in either case, and mounted again below.
            if (bAnswers && (!bAnew || bKept)) {
                continue;
            }
            if (const int nError = m_pRecords->Unmount(*view); nError != 0) {
                Log(m_sDevice, ": ", cipher.sFolder,
                    bAnswers ? " keeps the view taken back with the key from before: "
                             : " keeps a view whose process died: ",
                    std::strerror(-nError));
                continue;
            }
        }
        // Kept on the heap, so that the thread's reference stays good while m_mounting grows and
        // when the pointer moves into TakeOpenings' own list.
        auto pMounting = std::make_unique<Mounting>(Mounting{cipher, std::nullopt});
        Mounting& mounting = *pMounting;
        mounting.thread = std::jthread([this, &mounting, pKey, nNumber, nGeneration] {
            // Mounted without the lock, as this can last far longer than the event loop may wait.
            // The lock is taken after it and held over both the generation check and the result,
            // so RemoveKey cannot raise the number between them.
            Result<void> mounted =
                MountCover(Place(mounting.cipher.sFolder, 0), mounting.cipher.sName, *pKey);
            const std::lock_guard lock(m_mutex);
            if (mounted && m_generations[nNumber] != nGeneration) {
                if (const auto view = m_pRecords->At(mounting.cipher.sFolder)) {
                    LockView(*view);
                }
                mounted = Refusal{kirvo::status::ERROR_NOT_FOUND,
                                  "its key was deleted as its view was mounted"};
            }
            mounting.result = std::move(mounted);
            m_mounted.notify_all();
        });
        m_mounting.push_back(std::move(pMounting));
    }
    {
        std::unique_lock lock(m_mutex);
        // Ends early once each mount has a result, failed ones included, and otherwise after one
        // second. What is still running stays in m_mounting, keeps its folder busy through
        // Opening, and is taken by a later TakeOpenings.
        m_mounted.wait_for(lock, std::chrono::seconds(1), [this] {
            return std::all_of(m_mounting.begin(), m_mounting.end(),
                               [](const auto& pMounting) { return pMounting->result.has_value(); });
        });
    }
    TakeOpenings();
}

void GocryptfsBackend::TakeOpenings() {
    // Finished entries are moved here under the lock, then logged and destroyed after it.
    // Destroying one joins its thread, which has let go of the lock by the time its result can be
    // seen here, so the join is short.
    std::vector<std::unique_ptr<Mounting>> done;
    {
        const std::lock_guard lock(m_mutex);
        for (auto it = m_mounting.begin(); it != m_mounting.end();) {
            if ((*it)->result) {
                done.push_back(std::move(*it));
                it = m_mounting.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& pMounting : done) {
        if (!*pMounting->result) {
            Log(m_sDevice, ": ", pMounting->cipher.sFolder,
                " stays locked: ", pMounting->result->error().sWhy);
        } else {
            Log(m_sDevice, ": ", pMounting->cipher.sFolder, " is open, its view mounted");
        }
    }
}

// Looks both ways: while "/a/b" is being mounted, "/a" and "/a/b/c" are busy too, since a change
// to either could reach the folder under the mount.
bool GocryptfsBackend::Opening(const std::string& sFolder) const {
    const std::lock_guard lock(m_mutex);
    return std::any_of(m_mounting.begin(), m_mounting.end(), [&](const auto& pMounting) {
        return Within(sFolder, pMounting->cipher.sFolder) ||
               Within(pMounting->cipher.sFolder, sFolder);
    });
}

// A busy view stays mounted, never lazily unmounted: the key is kept, as files held open
// keep the folder readable, and a later delete tries again.
VolumeBackend::Removal GocryptfsBackend::RemoveKey(std::uint32_t nNumber) {
    {
        const std::lock_guard lock(m_mutex);
        // Raised before the records are read, so that no mount slips by: a view mounted by then is
        // found in the loop below, and one that comes up later finds the new number and is locked
        // by its own thread.
        ++m_generations[nNumber];
    }
    TakeOpenings();
    bool bAllGone = true;
    // Only torbixd's own views: a mount anyone else made, whatever it names, is never
    // unmounted here and never holds a key up.
    for (const ViewRecord& view : m_pRecords->All()) {
        const auto cipher = m_store.Read(view.sCipher);
        // A conversion's hidden view is root's alone and goes with its copy; the cover it
        // makes is locked once it is done.
        if (!cipher || cipher->nKey != nNumber || view.kind != MountKind::View) {
            continue;
        }
        if (const int nError = LockView(view); nError != 0) {
            // The loop goes on after a failure, so that one busy view does not keep the key's
            // other folders open.
            bAllGone = false;
            std::string sHolders;
            for (const std::string& sHolder : torbixd::Holders(PathOf(view.sFolder), 0)) {
                sHolders += (sHolders.empty() ? "" : ", ") + sHolder;
            }
            Log(m_sDevice, ": ", cipher->sFolder, " stays open: its view ",
                nError == -EBUSY ? "is busy"
                                 : std::string("cannot be unmounted: ") + std::strerror(-nError),
                sHolders.empty() ? "" : ", held by " + sHolders);
        } else {
            Log(m_sDevice, ": ", cipher->sFolder, " is locked, its view unmounted");
        }
    }
    if (!bAllGone) {
        // The key stays in m_keys, and KeyOf now says that it is being removed. In this state
        // ReopenCovers mounts nothing and LockIfKeyGone treats the key as gone. A later RemoveKey
        // that finds no busy view ends it, and AddKey calls it off.
        m_removing.insert(nNumber);
        return Removal::FilesBusy;
    }
    // The generation is left standing. Were it erased, the count would start over: a key added,
    // deleted and added again would have number 1 both times, and a thread from the first time
    // would take its old key for the current one.
    m_keys.erase(nNumber);
    m_removing.erase(nNumber);
    m_takenBack.erase(nNumber);
    return Removal::Gone;
}

std::vector<std::uint32_t> GocryptfsBackend::KeyNumbers() const {
    std::vector<std::uint32_t> numbers;
    for (const auto& [nNumber, key] : m_keys) {
        numbers.push_back(nNumber);
    }
    for (const std::uint32_t nNumber : m_takenBack) {
        // A number found in both sets is listed once.
        if (m_keys.count(nNumber) == 0) {
            numbers.push_back(nNumber);
        }
    }
    return numbers;
}

// A number counts as loaded when its bytes are held or when views taken back still serve with it,
// so NotLoaded means that neither is the case.
kirvo::KeyState GocryptfsBackend::KeyOf(std::uint32_t nNumber) const {
    if (m_keys.count(nNumber) == 0 && m_takenBack.count(nNumber) == 0) {
        return kirvo::KeyState::NotLoaded;
    }
    return m_removing.count(nNumber) != 0 ? kirvo::KeyState::BeingRemoved : kirvo::KeyState::Loaded;
}

// Makes its checks before it changes anything: key, folder, work under way, a cover already there,
// owner and room. A folder already covered with the same key just gets the new blob. An empty one
// goes to CoveringEmpty, and one with content is journalled and converted.
FolderOutcome GocryptfsBackend::Cover(const FolderRequest& request, const KeyStore& keys) {
    const auto found = m_keys.find(request.nKey);
    // The client's store and the backend must both have the key. A number in m_takenBack is not
    // enough, as its bytes are not here and gocryptfs cannot be started for a new cover without
    // them.
    if (!keys.Has(request.nKey) || found == m_keys.end()) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND,
                       "key " + std::to_string(request.nKey) +
                           (m_takenBack.count(request.nKey) != 0
                                ? " is held only by the views taken back from before: add it "
                                  "again to cover with it"
                                : " is not loaded")};
    }
    if (request.sFolder == "/" || Within(request.sFolder, std::string("/") + kCoversFolder)) {
        return Refusal{kirvo::status::ERROR_ACCESS_DENIED,
                       "the volume root and torbixd's covers folder are "
                       "not covered"};
    }
    if (m_conversions.Overlaps(request.sFolder) || Opening(request.sFolder)) {
        return Refusal{kirvo::status::ERROR_BUSY, "the folder is being converted or opened"};
    }
    const std::string sWith = " with key " + std::to_string(request.nKey);
    // Looks around the folder as well: with a view on "/a", a request for "/a/b" finds it and is
    // refused below, as a cover does not go inside another.
    if (const auto view = ViewAt(request.sFolder, true)) {
        const auto cipher = m_store.Read(view->sCipher);
        if (!cipher || view->sFolder != request.sFolder) {
            return Refusal{kirvo::status::ERROR_ALREADY_EXISTS, "a folder it lies in is covered"};
        }
        // The view shows the cipher folder's owner as the folder's.
        if (auto owned = CheckClientOwns(m_store.OpenCipher(cipher->sName).Get(), request.nClient,
                                         Reach::Folder);
            !owned) {
            return owned.error();
        }
        if (cipher->nKey != request.nKey) {
            return Refusal{kirvo::status::ERROR_ALREADY_EXISTS,
                           "the folder is covered with another key"};
        }
        // Same folder and same key: all the request can change is the blob. No view is touched, so
        // files open in the folder go on undisturbed.
        if (auto kept = m_store.SetBlob(cipher->sName, request.blob); !kept) {
            return kept.error();
        }
        return Done{kirvo::ZYNTag_FolderChanged, "cover changed" + sWith};
    }
    if (const auto placeholder = ViewAt(request.sFolder, true, MountKind::Placeholder)) {
        if (placeholder->sFolder != request.sFolder) {
            return Refusal{kirvo::status::ERROR_ALREADY_EXISTS, "a folder it lies in is covered"};
        }
        if (auto owned = CheckClientOwns(m_store.OpenCipher(placeholder->sCipher).Get(),
                                         request.nClient, Reach::Folder);
            !owned) {
            return owned.error();
        }
        return Refusal{kirvo::status::ERROR_ALREADY_EXISTS, "the folder is covered, and locked"};
    }
    // The checks from here on use this one descriptor, so the owner, the cipher name and the
    // emptiness are those of the same folder, even if its path comes to name another in the
    // meantime.
    const UniqueFd folder = OpenDirectoryBeneath(m_root.Get(), Relative(request.sFolder));
    if (!folder.Valid()) {
        return OpenRefusal(errno);
    }
    if (auto owned = CheckClientOwns(folder.Get(), request.nClient, Reach::Folder); !owned) {
        return owned.error();
    }
    // Finds a cover that has neither a view nor a placeholder mounted: the folder still carries
    // its cipher folder's name.
    if (!CipherNameOf(folder.Get()).empty()) {
        return Refusal{kirvo::status::ERROR_ALREADY_EXISTS, "the folder is covered, and locked"};
    }
    if (auto room = CheckRoomForCover(request.nClient); !room) {
        return room.error();
    }
    const auto empty = HoldsOnly(folder.Get());
    if (!empty) {
        return empty.error();
    }
    if (!*empty) {
        // The cipher folder is made here, on the event loop that owns the store, once the
        // journal is there to explain it after a crash; the conversion gives it the
        // folder's owner and mode once its copy is in place.
        struct stat status {};
        if (::fstat(folder.Get(), &status) != 0) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE, "the folder cannot be examined"};
        }
        Journal journal;
        journal.sVolume = m_sDevice;
        journal.sEngine = kGocryptfsEngine;
        journal.operation = Operation::Cover;
        journal.nClient = request.nClient;
        journal.sFolder = request.sFolder;
        journal.nOld = status.st_ino;
        auto begun = BeginJournal(m_nStateDirectory, std::move(journal));
        if (!begun) {
            return begun.error();
        }
        const auto made = m_store.Make(request.sFolder, request.nKey, request.blob);
        if (!made) {
            // Make takes back its own folder when it fails, so there is nothing for the journal to
            // explain, and recovery need not look at this folder.
            if (auto removed = RemoveJournal(m_nStateDirectory, *begun); !removed) {
                Log(m_sDevice, ": ", removed.error());
            }
            return made.error();
        }
        return Converting(request.sFolder, Operation::Cover, request.nClient, made->sName,
                          found->second, std::move(*begun));
    }
    // A descriptor of its own goes along, as folder closes when this method returns and the work
    // has yet to run.
    return CoveringEmpty(request, UniqueFd(::dup(folder.Get())), found->second);
}

// gocryptfs's init and start run on a worker, never on the event loop; the folder is kept
// from other covers and uncovers meanwhile, and answers access tests as before.
FolderOutcome GocryptfsBackend::CoveringEmpty(const FolderRequest& request, UniqueFd folder,
                                              const SecureBytes& key) {
    // A copy shared with the worker: the reference points into m_keys, where the key may be
    // replaced or erased before the work runs.
    auto pKey = std::make_shared<SecureBytes>(key.Bytes());
    if (!pKey->Valid() || !folder.Valid()) {
        return Refusal{kirvo::status::ERROR_NOT_ENOUGH_MEMORY, "no locked memory for the key"};
    }
    // Done here, before the worker starts: the first cover opens m_covers and writes the salt,
    // which the store's other calls read without a lock. After this the worker's Make finds both
    // in place.
    if (auto ready = m_store.Ready(); !ready) {
        return ready.error();
    }
    auto pFolder = std::make_shared<UniqueFd>(std::move(folder));
    const std::string sFolder = request.sFolder;
    const std::uint32_t nKey = request.nKey;
    Deferred deferred;
    deferred.sBegun = "its view is being mounted";
    // What the work uses is copied or shared into it. The blob is copied byte by byte, since the
    // request's is a span over memory that may be gone when the worker gets to it.
    deferred.work =
        [this, pKey, pFolder, sFolder, nKey,
         blob = std::vector<std::uint8_t>(request.blob.begin(), request.blob.end())]() -> Finished {
        const auto made = CoverEmptyFolder(
            m_store,
            {pFolder->Get(), sFolder, nKey, blob, CoversPath(), m_sDevice, m_nStateDirectory, {}},
            *pKey);
        if (!made) {
            return made.error();
        }
        // Drops the leading '/': "/a/b" becomes "a/b". The folder is not "/" itself, which Cover
        // has refused before.
        const std::string sBelow = sFolder.substr(1);
        if (auto mounted = MountView(
                CoversPath() + made->sName,
                {m_root.Get(), sBelow, pFolder->Get(), m_pRecords.get(), MountKind::View}, *pKey);
            !mounted) {
            // By now the cover is complete and its journal removed, so recovery would not take it
            // back. Without this the client would be told of a failure while the folder stayed
            // covered.
            UndoEmptyCover(m_store, pFolder->Get(), made->sName);
            return mounted.error();
        }
        return Done{kirvo::ZYNTag_FolderCovered,
                    "covered with key " + std::to_string(nKey) + ", its view mounted"};
    };
    // A RemoveKey that ran while the worker was busy could not unmount a view that was not there
    // yet, so the key is looked at once more when the cover stands.
    deferred.finished = [this, sFolder, nKey](const Finished& outcome) {
        if (outcome) {
            LockIfKeyGone(sFolder, nKey);
        }
    };
    // No progress is passed, as there are no files to copy. Following it makes Overlaps turn away
    // other covers and uncovers of the folder until the work ends.
    m_conversions.Follow(sFolder, true, kirvo::ACCESS_TEST_NOT_COVERED, nullptr, deferred);
    return deferred;
}

// Takes one of three ways: a view with files in it is converted back, an empty view is unmounted
// and the cover dropped here, and a locked folder is uncovered without its key if its cipher
// folder holds no files. The last two share the code from relock on.
FolderOutcome GocryptfsBackend::Uncover(const FolderRequest& request) {
    if (request.sFolder == "/") {
        return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder has no cover of its own"};
    }
    // Without this a folder whose mount has just finished would still be reported as being opened.
    TakeOpenings();
    if (m_conversions.Overlaps(request.sFolder) || Opening(request.sFolder)) {
        return Refusal{kirvo::status::ERROR_BUSY, "the folder is being converted or opened"};
    }
    const auto view = ViewAt(request.sFolder, false);
    if (view) {
        // The view shows the cipher folder's owner as the folder's.
        if (auto owned = CheckClientOwns(m_store.OpenCipher(view->sCipher).Get(), request.nClient,
                                         Reach::Folder);
            !owned) {
            return owned.error();
        }
        // Closed again at once: a view held open cannot be unmounted.
        const auto empty = [sPath = PathOf(view->sFolder)]() -> Result<bool> {
            const UniqueFd root(
                ::open(sPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
            if (!root.Valid()) {
                return ErrnoRefusal(errno, "opening the view");
            }
            return HoldsOnly(root.Get());
        }();
        if (!empty) {
            return empty.error();
        }
        if (!*empty) {
            const std::string sName = view->sCipher;
            const auto cipher = m_store.Read(sName);
            const auto key = cipher ? m_keys.find(cipher->nKey) : m_keys.end();
            // The conversion needs the key's bytes. A view taken back can show its files, but its
            // number alone is not enough to mount it again.
            if (key == m_keys.end()) {
                const bool bTakenBack = cipher && m_takenBack.count(cipher->nKey) != 0;
                return Refusal{kirvo::status::ERROR_NOT_FOUND,
                               bTakenBack ? "the folder's key is held only by its view taken back "
                                            "from before: add it again to uncover"
                                          : "the folder's key is not loaded: its view cannot be "
                                            "mounted again should the uncover be undone"};
            }
            return Converting(request.sFolder, Operation::Uncover, request.nClient, sName,
                              key->second, std::nullopt);
        }
        // Once the empty view is off, control goes on to the checks below, as for a locked folder.
        // A file written after the look above shows up there in the cipher folder, and the uncover
        // is refused, not the file lost.
        if (const int nError = m_pRecords->Unmount(*view); nError != 0) {
            return Refusal{nError == -EBUSY ? kirvo::status::ERROR_BUSY
                                            : kirvo::status::ERROR_GEN_FAILURE,
                           std::string("its view cannot be unmounted: ") + std::strerror(-nError)};
        }
    } else if (const auto locked = ViewAt(request.sFolder, true, MountKind::Placeholder);
               ViewAt(request.sFolder, true) || (locked && locked->sFolder != request.sFolder)) {
        // Reached without a view of the folder's own, when a view lies around it or the
        // placeholder found is another folder's. A placeholder on the folder itself is no obstacle
        // here and is dealt with next.
        return Refusal{kirvo::status::ERROR_NOT_FOUND,
                       "the folder has no cover of its own: it lies inside a covered folder"};
    }
    // Locked: the placeholder goes once the cover is found to hold nothing to convert, and
    // comes back should the uncover be refused after all.
    const auto placeholder = ViewAt(request.sFolder, false, MountKind::Placeholder);
    if (placeholder) {
        if (auto owned = CheckClientOwns(m_store.OpenCipher(placeholder->sCipher).Get(),
                                         request.nClient, Reach::Folder);
            !owned) {
            return owned.error();
        }
        const UniqueFd cipher = m_store.OpenCipher(placeholder->sCipher);
        // Two names are let pass, gocryptfs's settings and the root's name vector, which stand in
        // a cipher folder without files. A cipher folder that cannot be opened counts as holding
        // more, so the uncover is refused.
        const auto bare = cipher.Valid()
                              ? HoldsOnly(cipher.Get(), {"gocryptfs.conf", "gocryptfs.diriv"})
                              : Result<bool>(false);
        if (!bare) {
            return bare.error();
        }
        if (!*bare) {
            return Refusal{kirvo::status::ERROR_NOT_FOUND,
                           "the folder's key is not loaded: its files cannot be read to uncover"};
        }
        // The placeholder is mounted on the folder and hides it, so it must be off before the
        // folder itself can be opened, checked and given back its owner.
        if (const int nError = m_pRecords->Unmount(*placeholder); nError != 0) {
            return Refusal{kirvo::status::ERROR_GEN_FAILURE,
                           std::string("its placeholder cannot be taken off: ") +
                               std::strerror(-nError)};
        }
    }
    // Each refusal after this point calls it before it returns, or a folder that is still covered
    // would be left without its placeholder. Where none was taken off it does nothing.
    const auto relock = [&] {
        if (placeholder) {
            PutPlaceholder(placeholder->sCipher, placeholder->sFolder);
        }
    };
    const UniqueFd folder = OpenDirectoryBeneath(m_root.Get(), Relative(request.sFolder));
    if (!folder.Valid()) {
        // Kept before relock, whose mounting may change errno.
        const int nError = errno;
        relock();
        return OpenRefusal(nError);
    }
    if (auto owned = CheckClientOwns(folder.Get(), request.nClient, Reach::Folder); !owned) {
        relock();
        return owned.error();
    }
    // The folder's own attribute decides which cipher folder is removed. A folder that carries
    // none, or names one that is not there, has no cover to take off.
    const std::string sName = CipherNameOf(folder.Get());
    const UniqueFd cipher = sName.empty() ? UniqueFd() : m_store.OpenCipher(sName);
    if (!cipher.Valid()) {
        relock();
        return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder has no cover of its own"};
    }
    // Locked, the cipher folder must hold nothing but what gocryptfs made at the start.
    const auto bare = HoldsOnly(cipher.Get(), {"gocryptfs.conf", "gocryptfs.diriv"});
    if (!bare || !*bare) {
        relock();
        return !bare
                   ? bare.error()
                   : Refusal{kirvo::status::ERROR_NOT_FOUND,
                             "the folder's key is not loaded: its files cannot be read to uncover"};
    }
    // The folder takes back the owner and mode its view had last; failing that it stays
    // closed (root's, 0700), which the log says, and the uncover still stands.
    struct stat status {};
    // The mask 07777 keeps the permission bits with the set-ID and sticky bits, and drops the file
    // type: 040755 gives 0755. The owner is set first, as changing it can clear the set-ID bits.
    if (::fstat(cipher.Get(), &status) != 0 ||
        ::fchown(folder.Get(), status.st_uid, status.st_gid) != 0 ||
        ::fchmod(folder.Get(), status.st_mode & 07777) != 0) {
        Log(m_sDevice, ": ", request.sFolder,
            ": the owner and mode of its view are not given back: ", std::strerror(errno));
    }
    ::fremovexattr(folder.Get(), kCipherAttribute);
    // Follows the removal of the name, and not the other way round: a stop between the two leaves
    // a plain folder and an unused cipher folder, not a folder that names one already gone.
    m_store.Remove(sName);
    return Done{kirvo::ZYNTag_FolderUncovered, "uncovered"};
}

Result<std::uint8_t> GocryptfsBackend::AccessTest(const std::string& sFolder, const KeyStore&) {
    TakeOpenings();
    // A conversion answers before any mount is looked at, as its mounts come and go while it runs
    // and would give changing answers for the same folder.
    if (const auto nBefore = m_conversions.AnswerBefore(sFolder)) {
        return *nBefore;
    }
    if (const auto view = ViewAt(sFolder, true)) {
        if (m_pRecords->Answers(*view)) {
            return kirvo::ACCESS_TEST_KEY_LOADED;
        }
        // Its process died: nothing is served, and the folder is locked.
        const int nError = LockView(*view);
        // There is no return here: with the placeholder on, the test below answers that the key is
        // not loaded, and should it be missing, the walk up the folders finds the name the folder
        // carries.
        Log(m_sDevice, ": the view of ", view->sFolder, " lost its gocryptfs process; ",
            nError == 0 ? "taken away, the folder is locked"
                        : std::string("cannot be taken away: ") + std::strerror(-nError));
    }
    if (ViewAt(sFolder, true, MountKind::Placeholder)) {
        return kirvo::ACCESS_TEST_KEY_NOT_LOADED;
    }
    // The nearest folder that is there, and each around it: a cover among them, not
    // mounted, is locked.
    std::string sPath = sFolder;
    // A path that does not exist yet is judged by the nearest folder around it that does, since
    // that is where it would be made. sPath has to name the folder that was opened, as the loop
    // climbs from there.
    auto nearest = OpenNearestFolder(m_root.Get(), sPath);
    if (!nearest) {
        return nearest.error();
    }
    UniqueFd folder = std::move(*nearest);
    for (;;) {
        const std::string sName = CipherNameOf(folder.Get());
        // A name alone is not enough: its cipher folder must be there as well, or the folder is
        // passed over and the one around it is looked at.
        if (!sName.empty() && m_store.OpenCipher(sName).Valid()) {
            return kirvo::ACCESS_TEST_KEY_NOT_LOADED;
        }
        if (sPath == "/") {
            return kirvo::ACCESS_TEST_NOT_COVERED;
        }
        // From "/a/b/c" the walk goes to "/a/b", "/a" and "/". The root is looked at like the
        // others before the answer is not covered, and the loop ends there at the latest.
        sPath = ParentOf(sPath);
        folder = OpenDirectoryBeneath(m_root.Get(), Relative(sPath));
        if (!folder.Valid()) {
            return OpenRefusal(errno);
        }
    }
}

} // namespace torbixd
