// The gocryptfs back end's conversions killed at each of their steps, in a child process,
// and recovered as a torbixd started again would: the folder is wholly the old one or
// wholly the new one, every byte there, and nothing of the conversion left. On tmpfs, in
// the test program's private mount namespace, with the real gocryptfs.
#include "mount_lines.h"
#include "mount_sandbox.h"
#include "tree_manifest.h"

#include "conversion/conversion.h"
#include "conversion/conversion_journal.h"
#include "gocryptfs/cover_store.h"
#include "gocryptfs/empty_cover.h"
#include "gocryptfs/program.h"
#include "gocryptfs/view_target.h"
#include "gocryptfs/views.h"
#include "protocol/status_codes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

// Forks a child for each conversion, lets SIGKILL end it at its n-th pause point, and does the
// recovery and the checks in the parent, with n counting up from 1 until a run finishes unkilled.
// Parent and child work on the same scratch volume, so what the child leaves for recovery is its
// files, journals and mounts; its memory is lost. A round has a fixed order: kill, recover, check
// for leftovers (which also opens a covered folder's view), compare the contents, then convert
// back so that the next n starts from the same state.
KIRVO_USE_MOUNT_SANDBOX();

namespace {

namespace fs = std::filesystem;
using namespace torbixd;

constexpr const char* kDevice = "Volume{6b1f0c2e-3d4a-4e5b-9c6d-7e8f9a0b1c2d}";

// The work in a child killed at its n-th pause point: -1 when it was, else its exit
// status (0 when the work succeeded).
int KilledAt(const std::function<bool(const PausePoint&)>& work, int nKillAt) {
    // With nKillAt 3 the first two pauses return and the third ends the child, with no destructor
    // run. Work that has fewer points than nKillAt finishes, and its exit status 0 tells the
    // callers' loops to stop. _exit skips the atexit handlers and stdio buffers copied from the
    // parent, which would otherwise run or print twice.
    const pid_t nChild = ::fork();
    if (nChild == 0) {
        int nPoints = 0;
        const bool bDone = work([&](const char*) {
            if (++nPoints == nKillAt) {
                ::raise(SIGKILL);
            }
        });
        ::_exit(bDone ? 0 : 1);
    }
    int nStatus = 0;
    ::waitpid(nChild, &nStatus, 0);
    // Only SIGKILL counts as the planned death; a child ended by another signal, such as a crash,
    // comes out as 2 below.
    if (WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL) {
        return -1;
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 2;
}

// The manifest without access times, which reading the tree to check it moves.
std::string Manifest(const std::string& sTop) {
    std::string sOut = kirvo::test::TreeManifest(sTop);
    // The 7 is the length of " atime ": in "x atime 12 mtime 9" the cut runs from the space before
    // atime to the space before mtime and leaves "x mtime 9". With no space or newline after the
    // value, erase stops at the end of the string.
    for (std::size_t nAt; (nAt = sOut.find(" atime ")) != std::string::npos;) {
        sOut.erase(nAt, sOut.find_first_of(" \n", nAt + 7) - nAt);
    }
    return sOut;
}

class GocryptfsConversion : public testing::Test {
protected:
    void SetUp() override {
        KIRVO_REQUIRE_MOUNT_SANDBOX();
        if (const std::string sMissing = GocryptfsMissing(); !sMissing.empty()) {
            GTEST_SKIP() << "needs the gocryptfs program and /dev/fuse: " << sMissing;
        }
        m_pVolume = std::make_unique<kirvo::test::ScratchVolume>();
        ASSERT_TRUE(m_pVolume->IsMounted()) << m_pVolume->Error();
        m_sVolume = m_pVolume->Dir();
        m_sCovers = m_sVolume + "/" + kCoversFolder + "/";
        m_sTree = m_sVolume + "/tree";
        fs::create_directories(m_sVolume + "/.state");
        m_root = UniqueFd(::open(m_sVolume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        m_state = UniqueFd(::open((m_sVolume + "/.state").c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(m_root.Valid() && m_state.Valid());
        auto records = ViewRecords::Load(m_state.Get(), kDevice, m_root.Get());
        ASSERT_TRUE(records) << records.error();
        m_pRecords = std::move(*records);
        ASSERT_GE(sodium_init(), 0);
        std::vector<std::uint8_t> bytes(32);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        m_pKey = std::make_unique<SecureBytes>(bytes);
        ASSERT_TRUE(m_pKey->Valid());
    }
    void TearDown() override {
        if (m_pVolume) {
            standin_test::UnmountAllBelow(m_sVolume);
        }
    }

    CoverStore Store() const {
        auto store = CoverStore::Open(m_root.Get());
        EXPECT_TRUE(store) << store.error();
        return std::move(*store);
    }
    ViewPlace Place(const CoverStore& store, const std::string& sFolder = "/tree") const {
        return {m_root.Get(), m_sVolume, m_sCovers, &store, m_pRecords.get(), sFolder, 0};
    }
    Result<void> Convert(const CoverStore& store, Operation operation, const std::string& sCipher,
                         std::optional<Journal> begun, const PausePoint& pause,
                         const std::string& sFolder = "/tree") const {
        ConversionRequest request;
        request.nVolumeRoot = m_root.Get();
        request.sVolume = kDevice;
        request.sFolder = sFolder;
        request.operation = operation;
        request.begun = std::move(begun);
        ViewTarget target(operation, Place(store, sFolder), sCipher, *m_pKey);
        Progress progress;
        return torbixd::Convert(request, target, m_state.Get(), progress, pause,
                                [](const std::string&) {});
    }

    // A cover as the back end begins it: journal, cipher folder, then the conversion.
    bool Cover(const PausePoint& pause, const std::string& sFolder = "/tree") const {
        CoverStore store = Store();
        struct stat status {};
        if (::stat((m_sVolume + sFolder).c_str(), &status) != 0) {
            return false;
        }
        Journal journal;
        journal.sVolume = kDevice;
        journal.sEngine = kGocryptfsEngine;
        journal.sFolder = sFolder;
        journal.nOld = status.st_ino;
        auto begun = BeginJournal(m_state.Get(), std::move(journal));
        Pause(pause, "journal-written");
        auto made = begun ? store.Make(sFolder, 1, {}) : Result<CipherFolder>(begun.error());
        Pause(pause, "cipher-made");
        if (!made) {
            return false;
        }
        return bool(Convert(store, Operation::Cover, made->sName, *begun, pause, sFolder));
    }
    Result<void> UncoverFolder(const PausePoint& pause, const std::string& sFolder) const {
        CoverStore store = Store();
        for (const CipherFolder& cipher : store.List()) {
            if (cipher.sFolder == sFolder) {
                return Convert(store, Operation::Uncover, cipher.sName, std::nullopt, pause,
                               sFolder);
            }
        }
        return Refusal{kirvo::status::ERROR_NOT_FOUND, sFolder + " has no cipher folder"};
    }
    bool Uncover(const PausePoint& pause) const { return bool(UncoverFolder(pause, "/tree")); }
    // What a torbixd started again does first.
    void Recover() {
        auto records = ViewRecords::Load(m_state.Get(), kDevice, m_root.Get());
        ASSERT_TRUE(records) << records.error();
        m_pRecords = std::move(*records);
        CoverStore store = Store();
        for (const auto& [sFile, parsed] : ListJournals(m_state.Get())) {
            ASSERT_TRUE(parsed) << sFile;
            ViewTarget target(parsed->operation, Place(store));
            const auto recovered =
                RecoverConversion(*parsed, target, m_root.Get(), m_state.Get(), {});
            ASSERT_TRUE(recovered) << recovered.error();
        }
        EXPECT_TRUE(ListJournals(m_state.Get()).empty());
    }

    // Whether the folder is covered, its view mounted once it is: it is that or plain,
    // and nothing else of a conversion is on the volume.
    bool CheckCovered() {
        const std::vector<standin_test::MountLine> views =
            standin_test::GocryptfsMountsBelow(m_sVolume);
        // The view hides the folder that names its cipher folder.
        std::string sCipher = views.empty() ? "" : views[0].sSource.substr(m_sCovers.size());
        if (views.empty()) {
            const UniqueFd folder(::open(m_sTree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            sCipher = folder.Valid() ? CipherNameOf(folder.Get()) : "";
        }
        std::vector<std::string> ciphers;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_sCovers, error)) {
            if (entry.is_directory()) {
                ciphers.push_back(entry.path().filename());
            }
        }
        for (const auto& entry : fs::directory_iterator(m_sVolume)) {
            EXPECT_NE(entry.path().filename().string().rfind(".torbixd-conversion-", 0), 0u)
                << entry.path() << " is left";
        }
        if (sCipher.empty()) {
            EXPECT_TRUE(ciphers.empty()) << ciphers.size() << " cipher folders are left";
            EXPECT_TRUE(views.empty()) << views.size() << " views are left";
            return false;
        }
        EXPECT_EQ(ciphers, std::vector<std::string>{sCipher});
        EXPECT_LE(views.size(), 1u);
        if (views.empty()) {
            const CoverStore store = Store();
            EXPECT_TRUE(MountCover(Place(store), sCipher, *m_pKey));
        } else {
            EXPECT_EQ(views[0].sPoint, m_sTree);
        }
        return true;
    }

    std::unique_ptr<kirvo::test::ScratchVolume> m_pVolume;
    std::string m_sVolume, m_sCovers, m_sTree;
    UniqueFd m_root, m_state;
    std::unique_ptr<ViewRecords> m_pRecords;
    std::unique_ptr<SecureBytes> m_pKey;
};

TEST_F(GocryptfsConversion, KilledAtEveryStepOfEitherWayRecoversTheOldOrTheNewTree) {
    fs::create_directories(m_sTree + "/sub/deeper");
    // Files 0 and 2 go to the top and 1 and 3 to sub, with 0, 20000, 40000 and 60000 bytes of
    // filler, so small and larger files are both converted.
    for (int n = 0; n < 4; ++n) {
        std::ofstream(m_sTree + (n % 2 ? "/sub/f" : "/f") + std::to_string(n))
            << "the words of file " << n << std::string(20000 * n, 'w');
    }
    fs::create_symlink("deeper", m_sTree + "/sub/link");
    fs::create_hard_link(m_sTree + "/f0", m_sTree + "/sub/deeper/hard");
    ASSERT_EQ(::chown((m_sTree + "/sub").c_str(), 1234, 5678), 0);
    const std::string sBefore = Manifest(m_sTree);
    // Cover must come first: its last, unkilled run leaves the tree covered, which is where the
    // uncover rounds start.
    for (const bool bCover : {true, false}) {
        SCOPED_TRACE(bCover ? "cover" : "uncover");
        const auto forward = [&](const PausePoint& pause) {
            return bCover ? Cover(pause) : Uncover(pause);
        };
        int nOld = 0;
        int nNew = 0;
        for (int nKillAt = 1;; ++nKillAt) {
            SCOPED_TRACE("killed at point " + std::to_string(nKillAt));
            const int nResult = KilledAt(forward, nKillAt);
            ASSERT_GE(nResult, -1);
            ASSERT_NE(nResult, 1) << "refused";
            Recover();
            // New means covered on the way in and plain on the way back, so an uncover that
            // finished gives false == false, which is true.
            const bool bNew = CheckCovered() == bCover;
            EXPECT_EQ(Manifest(m_sTree), sBefore);
            (bNew ? nNew : nOld) += 1;
            if (HasFailure()) {
                return;
            }
            if (nResult == 0) {
                ASSERT_TRUE(bNew);
                break;
            }
            if (bNew) {
                // The recovered folder already has the new form, so the opposite conversion runs
                // without pauses to restore the start for the next point.
                ASSERT_TRUE(bCover ? Uncover({}) : Cover({}));
                ASSERT_EQ(CheckCovered(), !bCover);
            }
        }
        // Lower bounds on both outcomes, so the test fails if the pause points dwindle or all fall
        // on one side of the switch. The unkilled run counts as new.
        EXPECT_GT(nOld, 5);
        EXPECT_GT(nNew, 3);
    }
}

// An empty folder's cover is journalled: a kill before the folder names its cipher
// folder leaves none, after it a locked cover.
TEST_F(GocryptfsConversion, AnEmptyFolderKilledAtEveryStepIsPlainOrCovered) {
    fs::create_directories(m_sTree);
    // Opened before any view is mounted, this descriptor stays on the folder beneath, while the
    // path would lead into the view once there is one.
    const UniqueFd folder(::open(m_sTree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.Valid());
    int nOld = 0;
    int nNew = 0;
    for (int nKillAt = 1;; ++nKillAt) {
        SCOPED_TRACE("killed at point " + std::to_string(nKillAt));
        const int nResult = KilledAt(
            [&](const PausePoint& pause) {
                CoverStore store = Store();
                return bool(CoverEmptyFolder(
                    store, {folder.Get(), "/tree", 1, {}, m_sCovers, kDevice, m_state.Get(), pause},
                    *m_pKey));
            },
            nKillAt);
        ASSERT_TRUE(nResult == -1 || nResult == 0) << nResult;
        Recover();
        const bool bCovered = CheckCovered();
        EXPECT_TRUE(fs::is_empty(m_sTree));
        (bCovered ? nNew : nOld) += 1;
        if (HasFailure() || nResult == 0) {
            ASSERT_TRUE(bCovered);
            break;
        }
        // The view that CheckCovered mounted goes first, then the cover beneath it is undone, so
        // the next kill again starts from a plain folder.
        if (bCovered) {
            ::umount2(m_sTree.c_str(), 0);
            const CoverStore store = Store();
            UndoEmptyCover(store, folder.Get(), CipherNameOf(folder.Get()));
        }
    }
    EXPECT_GE(nOld, 3);
    EXPECT_GE(nNew, 2);
}

// Each folder's journal and sibling are its own, whatever lies over it: two uncovers of
// one volume run side by side, and one refused leaves nothing that stops another.
TEST_F(GocryptfsConversion, TwoUncoversAtOnceBothEndAndARefusedOneBlocksNoOther) {
    const std::vector<std::string> folders = {"/tree", "/other"};
    for (const std::string& sFolder : folders) {
        fs::create_directories(m_sVolume + sFolder + "/sub");
        std::ofstream(m_sVolume + sFolder + "/sub/file") << "the words of " << sFolder;
    }
    const auto coverBoth = [&] {
        for (const std::string& sFolder : folders) {
            ASSERT_TRUE(Cover({}, sFolder)) << sFolder;
        }
        ASSERT_EQ(standin_test::GocryptfsMountsBelow(m_sVolume).size(), 2u);
    };
    coverBoth();
    std::latch bothBegun(2);
    std::vector<Result<void>> results(2);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            threads.emplace_back([&, i] {
                results[i] = UncoverFolder(
                    [&](const char* pszAt) {
                        if (std::string_view(pszAt) == "journal-begin") {
                            bothBegun.arrive_and_wait();
                        }
                    },
                    folders[i]);
            });
        }
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
        EXPECT_TRUE(results[i]) << folders[i] << ": " << results[i].error().sWhy;
    }
    EXPECT_TRUE(standin_test::GocryptfsMountsBelow(m_sVolume).empty());
    EXPECT_TRUE(ListJournals(m_state.Get()).empty());

    coverBoth();
    {
        const int nHeld = ::open((m_sTree + "/sub/file").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(nHeld, 0);
        const auto refused = UncoverFolder({}, "/tree");
        ::close(nHeld);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().nError, kirvo::status::ERROR_SHARING_VIOLATION)
            << refused.error().sWhy;
    }
    EXPECT_TRUE(ListJournals(m_state.Get()).empty());
    const auto other = UncoverFolder({}, "/other");
    EXPECT_TRUE(other) << other.error().sWhy;
    const auto tree = UncoverFolder({}, "/tree");
    EXPECT_TRUE(tree) << tree.error().sWhy;
    for (const std::string& sFolder : folders) {
        std::ifstream file(m_sVolume + sFolder + "/sub/file");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "the words of " + sFolder);
    }
}

// Trees deeper than a path can name, in 253-byte names, which gocryptfs keeps as names of
// their own, and in short ones, each of whose encrypted names is longer than the name: the
// view is given one name at a time, and both ways keep everything at the bottom.
TEST_F(GocryptfsConversion, ATreeDeeperThanAPathCanNameConvertsBothWays) {
    struct Chain {
        std::string sFirst; // a folder of the tree
        std::size_t nLength;
        int nDepth;
    };
    const std::vector<Chain> chains = {{"long", 253, 18}, {"short", 15, 300}};
    const auto openBottom = [&](const Chain& chain, bool bMake) {
        int nDir =
            ::open((m_sTree + "/" + chain.sFirst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int nLevel = 0; nLevel < chain.nDepth && nDir >= 0; ++nLevel) {
            const std::string sName(chain.nLength, static_cast<char>('a' + nLevel % 26));
            if (bMake) {
                EXPECT_EQ(::mkdirat(nDir, sName.c_str(), 0755), 0) << std::strerror(errno);
            }
            const int nChild = ::openat(nDir, sName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(nDir);
            nDir = nChild;
        }
        return UniqueFd(nDir);
    };
    const auto shown = [](const UniqueFd& dir) {
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dir.Get());
    };
    const auto manifests = [&] {
        std::string sAll;
        for (const Chain& chain : chains) {
            const UniqueFd bottom = openBottom(chain, false);
            // But its first line, the /proc link's own, made anew with the time of each look.
            const std::string sOne = bottom.Valid() ? Manifest(shown(bottom)) : "";
            sAll +=
                bottom.Valid() ? sOne.substr(sOne.find('\n') + 1) : chain.sFirst + ": no bottom\n";
        }
        return sAll;
    };
    for (const Chain& chain : chains) {
        fs::create_directories(m_sTree + "/" + chain.sFirst);
        const UniqueFd bottom = openBottom(chain, true);
        ASSERT_TRUE(bottom.Valid());
        const std::string sBottom = shown(bottom);
        std::ofstream(sBottom + "/file") << "at the bottom of " << chain.sFirst;
        fs::create_symlink("file", sBottom + "/link");
        fs::create_hard_link(sBottom + "/file", sBottom + "/hard");
    }
    const std::string sBefore = manifests();
    ASSERT_EQ(sBefore.find("no bottom"), std::string::npos) << sBefore;

    ASSERT_TRUE(Cover({}));
    ASSERT_TRUE(CheckCovered());
    EXPECT_EQ(manifests(), sBefore);
    ASSERT_TRUE(Uncover({}));
    EXPECT_FALSE(CheckCovered());
    EXPECT_EQ(manifests(), sBefore);
}

} // namespace

// Whether something is mounted on the folder: its device or mount differs from its parent's.
bool IsMountPoint(const std::string& sFolder) {
    struct statx folder {};
    struct statx parent {};
    return ::statx(AT_FDCWD, sFolder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &folder) == 0 &&
           ::statx(AT_FDCWD, (sFolder + "/..").c_str(), 0, STATX_MNT_ID, &parent) == 0 &&
           folder.stx_mnt_id != parent.stx_mnt_id;
}

// The folder's parent renamed away and a symbolic link put in its place, to an empty folder
// of root's, at the worst moments: right after the swap, and while a view is being mounted
// (of a cover's converted folder, and of an empty folder's). The view never lands on the
// linked folder: it is mounted on the folder held open or nowhere, and taken away when the
// folder's name leads elsewhere; the cover is then whole and locked.
TEST_F(GocryptfsConversion, AParentSwappedForALinkNeverGetsAViewMountedOutsideTheFolder) {
    const std::string sParent = m_sVolume + "/parent";
    const std::string sMoved = m_sVolume + "/parent.moved";
    const std::string sVictim = m_sVolume + "/victim";
    const auto swapForLink = [&] {
        ASSERT_EQ(::rename(sParent.c_str(), sMoved.c_str()), 0);
        fs::create_symlink("victim", sParent);
    };
    const auto swapBack = [&] {
        fs::remove(sParent);
        ASSERT_EQ(::rename(sMoved.c_str(), sParent.c_str()), 0);
    };
    struct Case {
        const char* pszAt;
        int nOccurrence; // the hidden view is the first view a cover mounts
        bool bEmpty;
    };
    for (const Case& c : {Case{"exchanged", 1, false}, Case{"view-served", 2, false},
                          Case{"view-mounted", 2, false}, Case{"view-served", 1, true},
                          Case{"view-mounted", 1, true}}) {
        SCOPED_TRACE(std::string(c.pszAt) + (c.bEmpty ? ", an empty folder" : ", a conversion"));
        fs::remove_all(sParent);
        fs::remove_all(sVictim);
        fs::create_directories(sVictim + "/tree");
        fs::create_directories(sParent + "/tree");
        if (!c.bEmpty) {
            std::ofstream(sParent + "/tree/file") << "the words of the folder";
        }
        const std::string sBefore = Manifest(sParent + "/tree");
        int nSeen = 0;
        bool bSwapped = false;
        const PausePoint pause = [&](const char* pszAt) {
            if (std::string_view(pszAt) == c.pszAt && ++nSeen == c.nOccurrence) {
                swapForLink();
                bSwapped = true;
            }
            // Whatever the moment, the linked folder never carries a view.
            EXPECT_FALSE(IsMountPoint(sVictim + "/tree")) << "at " << pszAt;
        };
        CoverStore store = Store();
        ViewPlace place = Place(store, "/parent/tree");
        place.pause = pause;
        if (c.bEmpty) {
            const UniqueFd folder(
                ::open((sParent + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(folder.Valid());
            ASSERT_TRUE(store.Ready());
            const auto made = CoverEmptyFolder(
                store, {folder.Get(), "/parent/tree", 1, {}, m_sCovers, kDevice, m_state.Get(), {}},
                *m_pKey);
            ASSERT_TRUE(made);
            const auto mounted = MountView(m_sCovers + made->sName,
                                           {m_root.Get(), "parent/tree", folder.Get(),
                                            m_pRecords.get(), MountKind::View, pause},
                                           *m_pKey);
            EXPECT_FALSE(mounted);
        } else {
            struct stat status {};
            ASSERT_EQ(::stat((sParent + "/tree").c_str(), &status), 0);
            Journal journal;
            journal.sVolume = kDevice;
            journal.sEngine = kGocryptfsEngine;
            journal.sFolder = "/parent/tree";
            journal.nOld = status.st_ino;
            auto begun = BeginJournal(m_state.Get(), std::move(journal));
            ASSERT_TRUE(begun);
            const auto made = store.Make("/parent/tree", 1, {});
            ASSERT_TRUE(made);
            ConversionRequest request;
            request.nVolumeRoot = m_root.Get();
            request.sVolume = kDevice;
            request.sFolder = "/parent/tree";
            request.begun = std::move(*begun);
            ViewTarget target(Operation::Cover, place, made->sName, *m_pKey);
            Progress progress;
            std::vector<std::string> lines;
            const auto converted =
                torbixd::Convert(request, target, m_state.Get(), progress, pause,
                                 [&](const std::string& sLine) { lines.push_back(sLine); });
            EXPECT_TRUE(converted) << converted.error().sWhy;
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("cannot be mounted"), std::string::npos) << lines[0];
        }
        ASSERT_TRUE(bSwapped);
        EXPECT_TRUE(standin_test::GocryptfsMountsBelow(m_sVolume).empty());
        EXPECT_TRUE(fs::is_empty(sVictim + "/tree"));
        EXPECT_FALSE(IsMountPoint(sMoved + "/tree"));
        swapBack();
        // The cover is whole, and locked: its key mounts it where it belongs.
        const UniqueFd folder(::open((sParent + "/tree").c_str(), O_RDONLY | O_DIRECTORY));
        const std::string sCipher = CipherNameOf(folder.Get());
        ASSERT_FALSE(sCipher.empty());
        ASSERT_TRUE(MountCover(Place(store, "/parent/tree"), sCipher, *m_pKey));
        // An empty folder's view shows the cipher folder's times.
        if (!c.bEmpty) {
            EXPECT_EQ(Manifest(sParent + "/tree"), sBefore);
        }
        ASSERT_EQ(::umount2((sParent + "/tree").c_str(), 0), 0);
        store.Remove(sCipher);
        if (HasFailure()) {
            return;
        }
    }
}
