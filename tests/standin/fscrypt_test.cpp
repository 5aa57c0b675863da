// torbixd's fscrypt back end against the real kernel: an ext4 image with the encryption
// feature, loop-mounted in this test program's private mount namespace, served by torbixd
// and driven through kirvo and the real library, or frame by frame.
#include "encrypted_volume.h"
#include "hex.h"
#include "mount_sandbox.h"
#include "standin_fixture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fscrypt.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

KIRVO_USE_MOUNT_SANDBOX();

namespace {

namespace fs = std::filesystem;
using kirvo_cli::EncryptedVolume;
using standin_test::FolderFrame;
using standin_test::Hex;
using standin_test::kAccessTest;
using standin_test::kCover;
using standin_test::KirvoRun;
using standin_test::KirvoSession;
using standin_test::kKeyHash1;
using standin_test::kUncover;
using standin_test::RawClient;
using standin_test::StandinFixture;

constexpr const char* kBlobAttribute = "trusted.torbixd.user_blob";

// Whether the path carries an encryption policy, its own or inherited; -errno when the
// kernel cannot say.
int HasPolicy(const std::string& sPath) {
    const int nFile = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFile < 0) {
        return -errno;
    }
    fscrypt_get_policy_ex_arg argument{};
    argument.policy_size = sizeof argument.policy;
    const int nResult = ::ioctl(nFile, FS_IOC_GET_ENCRYPTION_POLICY_EX, &argument);
    const int nError = errno;
    ::close(nFile);
    return nResult == 0 ? 1 : nError == ENODATA ? 0 : -nError;
}

void WriteFile(const std::string& sPath, const std::string& sText) {
    std::ofstream(sPath, std::ios::binary) << sText;
}

// Every name below the folder with its kind, mode, owner and bytes.
std::map<std::string, std::string> Snapshot(const std::string& sFolder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(sFolder)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::ostringstream line;
        line << std::oct << status.st_mode << ' ' << std::dec << status.st_uid << ':'
             << status.st_gid << ' ';
        if (entry.is_symlink()) {
            line << "-> " << fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            int nError = 0;
            line << kirvo_cli::ReadText(entry.path(), nError) << " (" << nError << ")";
        }
        // Lexically: relative() would resolve a link to the name of its target.
        tree[entry.path().lexically_relative(sFolder).string()] = line.str();
    }
    return tree;
}

std::vector<std::string> Names(const std::string& sFolder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sFolder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class Fscrypt : public testing::Test, public KirvoSession {
protected:
    using KirvoSession::Run; // not the test's own
    void SetUp() override {
        KIRVO_REQUIRE_MOUNT_SANDBOX();
        if (const std::string sWhy = kirvo_cli::EncryptedVolumeProblem(); !sWhy.empty()) {
            GTEST_SKIP() << "needs an encrypted loop-mounted volume: " << sWhy;
        }
        auto made = EncryptedVolume::Make(standin.Root() + "/image.ext4", standin.Work());
        if (auto* pWhy = std::get_if<std::string>(&made)) {
            GTEST_SKIP() << "cannot make the encrypted loop-mounted volume: " << *pWhy;
        }
        volume.emplace(std::move(std::get<EncryptedVolume>(made)));
        if (HasPolicy(standin.Work()) != 0) {
            GTEST_SKIP() << "this kernel does not encrypt ext4 (" << HasPolicy(standin.Work())
                         << ")";
        }
        ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    }

    // Whether or not one is loaded: these tests are of torbixd, not of kirvo's guard.
    void AddKey(const std::string& sKey = "a fscrypt test key") {
        const KirvoRun run = Kirvo({"add-key", "--replace"}, sKey);
        ASSERT_EQ(run.nExit, 0) << run.sOut << run.sErr;
    }
    void Cover(const std::string& sBelow) {
        const KirvoRun run = Kirvo({"cover", Path(sBelow)});
        ASSERT_EQ(run.nExit, 0) << run.sOut << run.sErr << standin.Log();
    }
    // One frame to the volume's device and its whole reply.
    std::vector<std::uint8_t> Ask(const std::vector<std::uint8_t>& frame, std::size_t nReply) {
        RawClient client(standin.Devices() + "/" + standin.VolumeDevice());
        client.Send(frame);
        client.EndSending(); // so that a shorter reply than expected ends the wait
        return client.Receive(nReply);
    }

    std::optional<EncryptedVolume> volume; // unmounted before torbixd is stopped
};

TEST_F(Fscrypt, AFolderThatHoldsFilesIsConvertedInPlace) {
    fs::create_directories(Path("full/inner"));
    WriteFile(Path("full/a.txt"), "alpha");
    WriteFile(Path("full/inner/b.txt"), "beta");
    fs::create_symlink("a.txt", Path("full/link"));
    const auto before = Snapshot(Path("full"));
    AddKey();
    EXPECT_EQ(Ask(FolderFrame(kCover, "/full"), 11), Hex("00000000 03000000 00001C"));
    EXPECT_EQ(Snapshot(Path("full")), before);
    EXPECT_EQ(HasPolicy(Path("full")), 1);
    EXPECT_GE(::getxattr(Path("full").c_str(), kBlobAttribute, nullptr, 0), 0);
    EXPECT_NE(standin.Log().find("/full: covered with key 1, 5 entries and 9 bytes converted in "
                                 "place"),
              std::string::npos)
        << standin.Log();

    // And back: the plain folder keeps the files, not the cover's blob.
    EXPECT_EQ(Ask(FolderFrame(kUncover, "/full"), 11), Hex("00000000 03000000 00001A"));
    EXPECT_EQ(Snapshot(Path("full")), before);
    EXPECT_EQ(HasPolicy(Path("full")), 0);
    EXPECT_LT(::getxattr(Path("full").c_str(), kBlobAttribute, nullptr, 0), 0);
    EXPECT_EQ(Status("full"), 2);
}

TEST_F(Fscrypt, CoverAnswers) {
    fs::create_directories(Path("a"));
    fs::create_directories(Path("b"));
    fs::create_directories(Path("c"));
    WriteFile(Path("file"), "x");
    struct Case {
        const char* pszCode;
        const char* pszFolder;
        const char* pszReply;
    };
    // Without a key nothing is covered.
    EXPECT_EQ(Ask(FolderFrame(kCover, "/a"), 8), Hex("90040000 00000000"));
    AddKey("first key");
    // The key already held, again: answered without a derivation, nothing logged.
    const std::string sBefore = standin.Log();
    AddKey("first key");
    EXPECT_EQ(standin.Log(), sBefore);
    EXPECT_EQ(Ask(FolderFrame(kCover, "/a"), 11), Hex("00000000 03000000 00001C"));
    fs::create_directories(Path("a/inner"));
    for (const Case& c : std::vector<Case>{
             {kCover, "/a", "00000000 03000000 00001B"},       // the same key again: changed
             {kCover, "/a/inner", "00000000 03000000 00001B"}, // inside, same key: changed
             {kUncover, "/a/inner", "90040000 00000000"},      // no cover of its own
             {kUncover, "/b", "90040000 00000000"},            // never covered
             {kCover, "/missing", "02000000 00000000"},        // ERROR_FILE_NOT_FOUND
             {kCover, "/file", "0B010000 00000000"},           // ERROR_DIRECTORY
             {kCover, "/", "05000000 00000000"},               // the root is never covered
             {kUncover, "/", "90040000 00000000"},
         }) {
        EXPECT_EQ(Ask(FolderFrame(c.pszCode, c.pszFolder), Hex(c.pszReply).size()), Hex(c.pszReply))
            << c.pszCode << " " << c.pszFolder << "\n"
            << standin.Log();
    }
    // Other bytes under the same number: the old key's folders lock.
    const KirvoRun replaced = Kirvo({"--json", "add-key", "--replace"}, "second key");
    EXPECT_EQ(replaced.nExit, 0);
    EXPECT_EQ(Status("a"), 1);
    EXPECT_EQ(Ask(FolderFrame(kCover, "/a"), 8), Hex("B7000000 00000000")); // another key's
    EXPECT_EQ(Ask(FolderFrame(kCover, "/b"), 11), Hex("00000000 03000000 00001C"));
    EXPECT_EQ(Status("b"), 0);
    AddKey("first key");
    EXPECT_EQ(Status("a"), 0);
    EXPECT_EQ(Status("b"), 1);
    EXPECT_EQ(HasPolicy(Path("c")), 0);
    ASSERT_EQ(Kirvo({"delete-all-keys"}).nExit, 0);
    EXPECT_EQ(Status("a"), 1);
}

TEST_F(Fscrypt, ASymbolicLinkOnThePathIsNeverFollowed) {
    fs::create_directories(Path("target/sub"));
    fs::create_directories(Path("covered"));
    fs::create_symlink("target", Path("link"));
    fs::create_symlink("covered", Path("to_covered"));
    fs::create_symlink(Path("target"), Path("absolute"));
    fs::create_directories(Path("inner"));
    kirvo::test::TmpfsMount inner(Path("inner"));
    ASSERT_TRUE(inner.IsMounted()) << inner.Error();
    AddKey();
    Cover("covered");
    struct Case {
        const char* pszCode;
        const char* pszFolder;
        const char* pszReply;
    };
    for (const Case& c : std::vector<Case>{
             {kCover, "/link", "81070000 00000000"}, // ERROR_CANT_RESOLVE_FILENAME
             {kCover, "/link/sub", "81070000 00000000"},
             {kCover, "/absolute", "81070000 00000000"},
             {kAccessTest, "/to_covered", "81070000 00000000"},
             {kAccessTest, "/link/not_there", "81070000 00000000"},
             {kUncover, "/to_covered", "81070000 00000000"},
             {kCover, "/inner", "11000000 00000000"}, // ERROR_NOT_SAME_DEVICE
             {kAccessTest, "/inner", "11000000 00000000"},
         }) {
        EXPECT_EQ(Ask(FolderFrame(c.pszCode, c.pszFolder), 8), Hex(c.pszReply))
            << c.pszCode << " " << c.pszFolder << "\n"
            << standin.Log();
    }
    EXPECT_EQ(HasPolicy(Path("target")), 0);
    EXPECT_EQ(HasPolicy(Path("target/sub")), 0);
    EXPECT_EQ(Status("covered"), 0);
    EXPECT_EQ(Ask(FolderFrame(kAccessTest, "/covered"), 12), Hex("00000000 04000000 01002600"));
}

// Another user who may write the covered folder's parent races each uncover: the moment
// torbixd's spare folder appears, it is removed and the attacker's own folder put under its
// name. torbixd must never give the attacker's folder the covered folder's owner, nor swap
// it in as the uncovered folder.
TEST_F(Fscrypt, AnUncoverNeverAdoptsAFolderPutInPlaceOfItsSpare) {
    constexpr uid_t kAttacker = 1234;
    constexpr uid_t kVictim = 4321;
    fs::create_directories(Path("shared"));
    ASSERT_EQ(::chmod(Path("shared").c_str(), 0777), 0); // writable by all, not sticky
    AddKey();

    std::atomic<bool> bStop{false};
    std::atomic<int> nPlanted{0};
    const int nNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(nNotify, 0);
    ASSERT_GE(::inotify_add_watch(nNotify, Path("shared").c_str(), IN_CREATE), 0);
    std::thread attacker([&] {
        alignas(inotify_event) char buffer[4096];
        int nRound = 0;
        // Made beforehand, so that only a removal and a rename follow the spare's birth.
        const auto prepare = [&] {
            const std::string sMine = Path("shared/mine" + std::to_string(nRound));
            ::mkdir(sMine.c_str(), 0777);
            WriteFile(sMine + "/planted", "the attacker's");
            ::chown(sMine.c_str(), kAttacker, kAttacker);
            return sMine;
        };
        std::string sMine = prepare();
        while (!bStop) {
            const ssize_t nGot = ::read(nNotify, buffer, sizeof buffer);
            for (ssize_t nAt = 0; nAt < nGot;) {
                const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + nAt);
                nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
                const std::string sName = pEvent->len > 0 ? pEvent->name : "";
                if (sName.rfind(".torbixd-uncover-", 0) != 0) {
                    continue;
                }
                if (::rmdir(Path("shared/" + sName).c_str()) == 0 &&
                    ::rename(sMine.c_str(), Path("shared/" + sName).c_str()) == 0) {
                    ++nPlanted;
                    ++nRound;
                    sMine = prepare();
                }
            }
        }
    });

    int nRounds = 0;
    for (; nRounds < 300 && nPlanted < 20; ++nRounds) {
        fs::create_directories(Path("shared/victim"));
        ASSERT_EQ(::chown(Path("shared/victim").c_str(), kVictim, kVictim), 0);
        const auto covered = Ask(FolderFrame(kCover, "/shared/victim"), 11);
        ASSERT_EQ(covered.size(), 11u) << standin.Log();
        Ask(FolderFrame(kUncover, "/shared/victim"), 11);
        struct stat status {};
        ASSERT_EQ(::stat(Path("shared/victim").c_str(), &status), 0);
        if (HasPolicy(Path("shared/victim")) == 1) {
            continue; // refused: still the covered folder, as it was
        }
        EXPECT_FALSE(fs::exists(Path("shared/victim/planted")))
            << "round " << nRounds << ": the attacker's folder was swapped in\n"
            << standin.Log();
        EXPECT_EQ(status.st_uid, kVictim);
        if (HasFailure()) {
            break;
        }
    }
    bStop = true;
    attacker.join();
    ::close(nNotify);
    // No folder of the attacker's was given to another owner.
    for (const auto& entry : fs::directory_iterator(Path("shared"))) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        if (fs::exists(entry.path() / "planted")) {
            EXPECT_EQ(status.st_uid, kAttacker) << entry.path() << " changed owner";
        }
    }
    RecordProperty("spare_replaced", nPlanted.load()); // the race was run, not only begun
}

TEST_F(Fscrypt, ACoverOutlivesRestartsKillsAndTheStateDirectory) {
    fs::create_directories(Path("reports"));
    AddKey();
    Cover("reports");
    WriteFile(Path("reports/note.txt"), "kept");

    // A clean stop takes torbixd's keys out: the folder locks.
    ASSERT_EQ(standin.Stop(), 0);
    int nError = 0;
    EXPECT_EQ(Names(Path("reports")).size(), 1u);
    EXPECT_FALSE(fs::exists(Path("reports/note.txt")));
    ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    EXPECT_EQ(Status("reports"), 1);
    AddKey();
    EXPECT_EQ(kirvo_cli::ReadText(Path("reports/note.txt"), nError), "kept");

    // Killed, it cannot: the kernel still holds the key, and says so.
    standin.Kill();
    ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    EXPECT_EQ(Status("reports"), 0);
    AddKey();
    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);
    EXPECT_EQ(Status("reports"), 1);

    // Nothing of it was in the state directory.
    ASSERT_EQ(standin.Stop(), 0);
    fs::remove_all(standin.State());
    ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    EXPECT_EQ(Status("reports"), 1);
    AddKey();
    EXPECT_EQ(Status("reports"), 0);
    EXPECT_EQ(kirvo_cli::ReadText(Path("reports/note.txt"), nError), "kept");
    EXPECT_EQ(::getxattr(Path("reports").c_str(), kBlobAttribute, nullptr, 0), 24);
    EXPECT_EQ(Ask(FolderFrame(kCover, "/reports"), 11), Hex("00000000 03000000 00001B"));
}

// A key whose files are still open is not answered deleted: the answer names who holds
// them, and a delete once they are closed finishes the removal, so that the file no longer
// reads.
TEST_F(Fscrypt, AKeyHeldByAnOpenFileIsBeingRemovedUntilItCloses) {
    fs::create_directories(Path("reports"));
    AddKey();
    Cover("reports");
    WriteFile(Path("reports/open.txt"), "still open");
    const int nOpen = ::open(Path("reports/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nOpen, 0);
    for (const char* pszCommand : {"del-key", "delete-all-keys"}) {
        const KirvoRun run = Kirvo({"--json", pszCommand});
        EXPECT_EQ(run.nExit, 1) << run.sOut;
        EXPECT_NE(run.sOut.find(R"("code":170,"name":"ERROR_BUSY")"), std::string::npos)
            << run.sOut;
        EXPECT_NE(run.sOut.find("pid " + std::to_string(::getpid()) + " (standin_fscrypt) holds " +
                                Path("reports/open.txt")),
                  std::string::npos)
            << run.sOut;
    }
    EXPECT_EQ(Status("reports"), 1) << "a key only partly removed is not present";
    EXPECT_NE(standin.Log().find("it is being removed"), std::string::npos) << standin.Log();
    ::close(nOpen);
    const KirvoRun run = Kirvo({"del-key"});
    EXPECT_EQ(run.nExit, 0) << run.sOut << run.sErr << standin.Log();
    int nError = 0;
    kirvo_cli::ReadText(Path("reports/open.txt"), nError);
    EXPECT_NE(nError, 0) << "the file still reads once the key is deleted";
    EXPECT_EQ(Kirvo({"del-key"}).sOut, "no key was loaded\n") << "and then no key is loaded";
}

// Killed at any point of the key commands, torbixd takes back from the keyring what the
// state directory names, so that deleting keys really locks.
TEST_F(Fscrypt, KeysOutliveAKillAndAreDeletedTruly) {
    fs::create_directories(Path("reports"));
    AddKey();
    Cover("reports");
    WriteFile(Path("reports/note.txt"), "kept");
    int nError = 0;
    for (const char* pszDelete : {"del-key", "delete-all-keys"}) {
        standin.Kill();
        ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
        EXPECT_NE(standin.Log().find("is still in the keyring, taken back"), std::string::npos)
            << standin.Log();
        EXPECT_EQ(Status("reports"), 0);
        const KirvoRun deleted = Kirvo({pszDelete});
        EXPECT_EQ(deleted.nExit, 0) << deleted.sOut << deleted.sErr << standin.Log();
        EXPECT_EQ(Status("reports"), 1);
        EXPECT_FALSE(fs::exists(Path("reports/note.txt"))) << pszDelete;
        // Killed after the delete: nothing to take back, nothing said deleted that is not.
        standin.Kill();
        ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
        EXPECT_EQ(Kirvo({"del-key"}).sOut, "no key was loaded\n");
        AddKey();
        EXPECT_EQ(kirvo_cli::ReadText(Path("reports/note.txt"), nError), "kept");
    }
    // A key the state names but the keyring lost is forgotten, and said so.
    standin.Kill();
    ASSERT_EQ(Kirvo({"status", Path("reports")}).nExit, 1); // torbixd is gone
    ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);
    standin.Kill();
    std::ofstream(standin.State() + "/" + standin.VolumeDevice() + ".keys", std::ios::app)
        << "7 00112233445566778899aabbccddeeff in\n";
    ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    EXPECT_NE(standin.Log().find("key 7 (00112233445566778899aabbccddeeff) is no longer in the "
                                 "keyring, forgotten"),
              std::string::npos)
        << standin.Log();
}

// Each reason torbixd refuses a folder for reaches kirvo with its own code and sentence.
TEST_F(Fscrypt, EveryRefusalIsTorbixdsOwn) {
    fs::create_directories(Path("other"));
    fs::create_directories(Path("busy"));
    AddKey("the other key");
    Cover("other");
    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);
    AddKey();
    WriteFile(Path("busy/open.txt"), "writing");
    const int nWriting = ::open(Path("busy/open.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(nWriting, 0);
    fs::create_directories(Path("socket"));
    ASSERT_EQ(::mknod(Path("socket/listening").c_str(), S_IFSOCK | 0600, 0), 0);
    WriteFile(Path("file"), "not a folder");
    struct Case {
        const char* pszCommand;
        std::string sPath;
        int nCode;
        const char* pszSaid;
    };
    const Case cases[] = {
        {"cover", Path("other"), 183, "covered with another key"},
        {"cover", standin.Work(), 5, "the volume root is not covered"},
        {"cover", Path("busy"), 0, "open for writing"},
        {"cover", Path("socket"), 1920, "a socket file cannot be copied: listening"},
        // kirvo lets a missing folder be uncovered; torbixd finds a file on its path.
        {"uncover", Path("file/inner"), 267,
         "ERROR_DIRECTORY: the name, or a step of its path, "
         "is not a folder"},
    };
    for (const Case& c : cases) {
        const KirvoRun run = Kirvo({"--json", c.pszCommand, c.sPath});
        EXPECT_EQ(run.nExit, 1) << run.sOut;
        EXPECT_NE(run.sOut.find("refused by torbixd"), std::string::npos) << run.sOut;
        if (c.nCode != 0) {
            EXPECT_NE(run.sOut.find("\"code\":" + std::to_string(c.nCode)), std::string::npos)
                << run.sOut;
        }
        EXPECT_NE(run.sOut.find(c.pszSaid), std::string::npos) << run.sOut << standin.Log();
    }
    ::close(nWriting);
}

// The reply after any keep-alives, and how many came before it.
std::vector<std::uint8_t> ReplyAfterKeepAlives(const RawClient& client, std::size_t nReply,
                                               int& nKeepAlives) {
    const std::vector<std::uint8_t> kKeepAlive = Hex("FFFFFFFF 00000000");
    for (nKeepAlives = 0;; ++nKeepAlives) {
        std::vector<std::uint8_t> header = client.Receive(8);
        if (header != kKeepAlive) {
            const std::vector<std::uint8_t> rest = client.Receive(nReply - header.size());
            header.insert(header.end(), rest.begin(), rest.end());
            return header;
        }
    }
}

// A bind mount of a folder, detached when this ends.
class BindMount {
public:
    BindMount(const std::string& sFrom, std::string sTo) : m_sTo(std::move(sTo)) {
        fs::create_directories(m_sTo);
        m_bMounted = ::mount(sFrom.c_str(), m_sTo.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (m_bMounted) {
            ::umount2(m_sTo.c_str(), MNT_DETACH);
        }
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool Mounted() const { return m_bMounted; }
    const std::string& Dir() const { return m_sTo; }

private:
    std::string m_sTo;
    bool m_bMounted = false;
};

// The identifiers the filesystem's keyring gave the keys put in, in the order logged.
std::vector<std::string> KeyringIdentifiers(const std::string& sLog) {
    const std::string kMark = " is in the filesystem's keyring as ";
    std::vector<std::string> identifiers;
    for (std::size_t nAt = sLog.find(kMark); nAt != std::string::npos;
         nAt = sLog.find(kMark, nAt + 1)) {
        const std::size_t nFrom = nAt + kMark.size();
        identifiers.push_back(sLog.substr(nFrom, sLog.find('\n', nFrom) - nFrom));
    }
    return identifiers;
}

// Each fscrypt volume costs the key a derivation (bind mounts count), side by side: the
// adding client hears keep-alives meanwhile, the others are answered from the keys as
// they were, and each volume gets the key that one derivation alone gives.
TEST_F(Fscrypt, AnAddedKeyIsDerivedWhileOtherClientsAreServed) {
    const std::string kAddKey = "10C00083 2D000000 C8000000 " + kKeyHash1 + "03 00 11 616263";
    const std::vector<std::uint8_t> kKeyAdded = Hex("00000000 03000000 000013");
    fs::create_directories(Path("locked"));
    {
        const RawClient adding(standin.Devices() + "/TORBIX");
        int nKeepAlives = 0;
        adding.Send(Hex(kAddKey));
        ASSERT_EQ(ReplyAfterKeepAlives(adding, 11, nKeepAlives), kKeyAdded) << standin.Log();
    }
    Cover("locked");
    const std::vector<std::string> alone = KeyringIdentifiers(standin.Log());
    ASSERT_EQ(alone.size(), 1u) << standin.Log();
    ASSERT_EQ(standin.Stop(), 0); // which takes the key out
    std::vector<std::unique_ptr<BindMount>> binds;
    std::vector<std::string> options = {"--backend", "fscrypt"};
    // Six volumes of one filesystem (bind mounts count), derived side by side.
    for (int n = 0; n < 5; ++n) {
        binds.push_back(std::make_unique<BindMount>(standin.Work(),
                                                    standin.Root() + "/bind" + std::to_string(n)));
        ASSERT_TRUE(binds.back()->Mounted()) << std::strerror(errno);
        options.insert(options.end(), {"--volume", binds.back()->Dir()});
    }
    ASSERT_EQ(standin.Start(options), "");
    ASSERT_EQ(Status("locked"), 1);

    const RawClient adding(standin.Devices() + "/TORBIX");
    adding.Send(Hex(kAddKey));
    // Asked while the derivations run (each takes about half a second, side by side or
    // not): the access test is answered before the key's answer, from the keys as they
    // were, not half added.
    EXPECT_EQ(Ask(FolderFrame(kAccessTest, "/locked"), 12), Hex("00000000 04000000 01002601"));
    int nKeepAlives = 0;
    EXPECT_EQ(ReplyAfterKeepAlives(adding, 11, nKeepAlives), kKeyAdded) << standin.Log();
    EXPECT_EQ(Status("locked"), 0);
    EXPECT_NE(standin.Log().find("TORBIX: add key begun, key 1 is derived for 6 volumes"),
              std::string::npos)
        << standin.Log();
    // One filesystem under six mount points: one key, the one derived alone (the log
    // holds that run's line too).
    EXPECT_EQ(KeyringIdentifiers(standin.Log()), std::vector<std::string>(7, alone.front()))
        << standin.Log();

    // Through the library, which waits on through the keep-alives: another key under the
    // number replaces this one, and the folder locks.
    const KirvoRun replaced = Kirvo({"--json", "add-key", "--replace"}, "another key");
    EXPECT_EQ(replaced.nExit, 0) << replaced.sOut << replaced.sErr;
    // The folder is one, whichever of its six mounts shows it.
    EXPECT_NE(replaced.sOut.find(R"("answer":"key replaced: the folder covered locks until its )"
                                 R"(key is added again")"),
              std::string::npos)
        << replaced.sOut;
    EXPECT_EQ(Status("locked"), 1);
}

// Which back end serves a volume, and what it says about it.
class BackendChoice : public testing::Test {
protected:
    void SetUp() override { KIRVO_REQUIRE_MOUNT_SANDBOX(); }
    StandinFixture standin;
};

TEST_F(BackendChoice, FscryptOnAVolumeThatCannotEncryptRefusesToStart) {
    kirvo::test::TmpfsMount work(standin.Work());
    ASSERT_TRUE(work.IsMounted()) << work.Error();
    const std::string sWhy = standin.Start({"--backend", "fscrypt"});
    EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sWhy;
    EXPECT_NE(standin.Log().find("cannot use fscrypt: its filesystem (tmpfs) does not encrypt"),
              std::string::npos)
        << standin.Log();
}

TEST_F(BackendChoice, AutoServesTmpfsWithGocryptfsWhereItRuns) {
    if (std::system("command -v gocryptfs >/dev/null") != 0 ||
        ::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "needs the gocryptfs program and /dev/fuse";
    }
    kirvo::test::TmpfsMount work(standin.Work());
    ASSERT_TRUE(work.IsMounted()) << work.Error();
    ASSERT_EQ(standin.Start({"--backend", "auto"}), "");
    EXPECT_NE(standin.Log().find("with the gocryptfs back end (fscrypt cannot serve it (has no "
                                 "filesystem encryption), gocryptfs encrypts"),
              std::string::npos)
        << standin.Log();
}

// Auto never serves a cover that encrypts nothing: on tmpfs without gocryptfs (a PATH
// that holds none) a cover is refused with 50, and kirvo says why and what would encrypt.
TEST_F(BackendChoice, AutoRefusesCoversWhereNothingEncrypts) {
    kirvo::test::TmpfsMount work(standin.Work());
    ASSERT_TRUE(work.IsMounted()) << work.Error();
    ASSERT_EQ(standin.Start({"--backend", "auto"}, {"/usr/bin/env", "PATH=/nonexistent"}), "");
    EXPECT_NE(standin.Log().find("with the none back end (no back end encrypts there"),
              std::string::npos)
        << standin.Log();
    fs::create_directories(standin.Work() + "/reports");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    const KirvoRun cover = standin.Kirvo({"--json", "cover", standin.Work() + "/reports"});
    EXPECT_EQ(cover.nExit, 1);
    EXPECT_NE(cover.sOut.find(R"("code":50,"name":"ERROR_NOT_SUPPORTED")"), std::string::npos)
        << cover.sOut;
    EXPECT_NE(cover.sOut.find("its filesystem (tmpfs) has no filesystem encryption; ext4 and "
                              "f2fs made with the encrypt feature (-O encrypt) encrypt: put the "
                              "folder on one of those; or make gocryptfs usable (no gocryptfs "
                              "program on the PATH)"),
              std::string::npos)
        << cover.sOut;
    const KirvoRun status = standin.Kirvo({"--json", "status", standin.Work() + "/reports"});
    EXPECT_EQ(status.nExit, 4) << status.sOut;
    EXPECT_NE(status.sOut.find(R"("backend":"none","encrypted":false)"), std::string::npos)
        << status.sOut;
    EXPECT_EQ(standin.Kirvo({"uncover", standin.Work() + "/reports"}).nExit, 1);
}

TEST_F(BackendChoice, RecordsCanBeForcedOnAVolumeThatEncrypts) {
    if (const std::string sWhy = kirvo_cli::EncryptedVolumeProblem(); !sWhy.empty()) {
        GTEST_SKIP() << "needs an encrypted loop-mounted volume: " << sWhy;
    }
    auto made = EncryptedVolume::Make(standin.Root() + "/image.ext4", standin.Work());
    if (auto* pWhy = std::get_if<std::string>(&made)) {
        GTEST_SKIP() << "cannot make the encrypted loop-mounted volume: " << *pWhy;
    }
    const EncryptedVolume volume = std::move(std::get<EncryptedVolume>(made));
    ASSERT_EQ(standin.Start({"--backend", "records"}), "");
    fs::create_directories(standin.Work() + "/reports");
    ASSERT_EQ(standin.Kirvo({"add-key"}, "k").nExit, 0);
    ASSERT_EQ(standin.Kirvo({"cover", standin.Work() + "/reports"}).nExit, 0);
    EXPECT_EQ(HasPolicy(standin.Work() + "/reports"), 0) << "a records cover encrypts nothing";
    EXPECT_NE(standin.Log().find("with the records back end (chosen with --backend records"),
              std::string::npos)
        << standin.Log();
    standin.Stop();
}

// A --volume path that is not there names no mount: torbixd refuses to start rather than
// attach the mount beneath, where a mount not yet made, or a typing error, would point.
TEST_F(BackendChoice, AVolumeThatNamesNoMountIsRefused) {
    for (const std::string& sPath :
         {std::string("/nonexistent"), standin.Work() + "/gone", standin.Work() + "/dangling"}) {
        std::error_code error;
        fs::create_symlink(standin.Root() + "/nowhere", standin.Work() + "/dangling", error);
        const std::string sWhy = standin.Start({"--backend", "records", "--volume", sPath});
        EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sPath << ": " << sWhy;
        EXPECT_NE(
            standin.Log().find("--volume " + sPath + " names no mount: No such file or directory"),
            std::string::npos)
            << standin.Log();
    }
}

// A link is followed to the mount that holds what it names.
TEST_F(BackendChoice, AVolumeThroughALinkIsTheMountItLeadsTo) {
    fs::create_directory(standin.Root() + "/other");
    kirvo::test::TmpfsMount other(standin.Root() + "/other");
    ASSERT_TRUE(other.IsMounted()) << other.Error();
    fs::create_directory(other.Dir() + "/reports");
    fs::create_directory_symlink(other.Dir() + "/reports", standin.Work() + "/link");
    ASSERT_EQ(standin.Start({"--backend", "records", "--volume", standin.Work() + "/link"}), "");
    EXPECT_NE(standin.Log().find("attached " + other.Dir() + "/ as"), std::string::npos)
        << standin.Log();
    EXPECT_NE(standin.Log().find("serving 2 volumes"), std::string::npos) << standin.Log();
    standin.Stop();
}

// A key of the test's own, put into the filesystem's keyring beside torbixd's.
std::optional<std::array<std::uint8_t, 16>> AddOwnKey(const std::string& sDir) {
    const int nDir = ::open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::uint8_t> buffer(sizeof(fscrypt_add_key_arg) + 64);
    auto* pArgument = reinterpret_cast<fscrypt_add_key_arg*>(buffer.data());
    pArgument->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    pArgument->raw_size = 64;
    for (std::size_t i = 0; i < 64; ++i) {
        buffer[sizeof(fscrypt_add_key_arg) + i] = static_cast<std::uint8_t>(0xA5 ^ i);
    }
    const int nResult = ::ioctl(nDir, FS_IOC_ADD_ENCRYPTION_KEY, pArgument);
    ::close(nDir);
    if (nResult != 0) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> identifier{};
    std::memcpy(identifier.data(), pArgument->key_spec.u.identifier, identifier.size());
    return identifier;
}

bool RemoveOwnKey(const std::string& sDir, const std::array<std::uint8_t, 16>& identifier) {
    const int nDir = ::open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fscrypt_remove_key_arg argument{};
    argument.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(argument.key_spec.u.identifier, identifier.data(), identifier.size());
    const bool bRemoved = ::ioctl(nDir, FS_IOC_REMOVE_ENCRYPTION_KEY, &argument) == 0;
    ::close(nDir);
    return bRemoved;
}

bool SetOwnPolicy(const std::string& sDir, const std::array<std::uint8_t, 16>& identifier) {
    const int nDir = ::open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    std::memcpy(policy.master_key_identifier, identifier.data(), identifier.size());
    const bool bSet = ::ioctl(nDir, FS_IOC_SET_ENCRYPTION_POLICY, &policy) == 0;
    ::close(nDir);
    return bSet;
}

// Folders another tool encrypted are not torbixd's: it never takes their cover off, empty
// or not, and its access test tells the truth about them, key present or gone.
TEST_F(Fscrypt, AFolderEncryptedWithAnotherToolsKeyIsNeverUncovered) {
    const auto identifier = AddOwnKey(standin.Work());
    ASSERT_TRUE(identifier) << std::strerror(errno);
    AddKey();
    for (const char* pszFolder : {"foreign", "foreign_empty"}) {
        fs::create_directories(Path(pszFolder));
        ASSERT_TRUE(SetOwnPolicy(Path(pszFolder), *identifier)) << std::strerror(errno);
    }
    WriteFile(Path("foreign/own.txt"), "another tool's file");
    for (const char* pszFolder : {"/foreign", "/foreign_empty"}) {
        EXPECT_EQ(Ask(FolderFrame(kUncover, pszFolder), 8), Hex("05000000 00000000"))
            << pszFolder << "\n"
            << standin.Log();
        EXPECT_EQ(Ask(FolderFrame(kAccessTest, pszFolder), 12), Hex("00000000 04000000 01002600"))
            << pszFolder;
    }
    EXPECT_EQ(HasPolicy(Path("foreign")), 1);
    EXPECT_EQ(HasPolicy(Path("foreign_empty")), 1);
    int nError = 0;
    EXPECT_EQ(kirvo_cli::ReadText(Path("foreign/own.txt"), nError), "another tool's file");
    EXPECT_NE(standin.Log().find("the folder's cover is not torbixd's"), std::string::npos)
        << standin.Log();
    ASSERT_TRUE(RemoveOwnKey(standin.Work(), *identifier));
    EXPECT_EQ(Ask(FolderFrame(kAccessTest, "/foreign"), 12), Hex("00000000 04000000 01002601"));
    EXPECT_EQ(Ask(FolderFrame(kUncover, "/foreign"), 8), Hex("05000000 00000000"));
    EXPECT_EQ(HasPolicy(Path("foreign")), 1);
}

// The key string passes through the derivation's thread too: once the key is deleted, no
// copy of it is left anywhere in torbixd's memory.
TEST_F(Fscrypt, NoCopyOfAKeyOutlivesItsDeletion) {
    const std::string sKey =
        "an fscrypt memory scan key " + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const RawClient adding(standin.Devices() + "/TORBIX");
    adding.Send(standin_test::AddKeyFrame(sKey));
    int nKeepAlives = 0;
    ASSERT_EQ(ReplyAfterKeepAlives(adding, 11, nKeepAlives), Hex("00000000 03000000 000013"));
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), 1u) << "only the key kept";
    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), 0u);
}

// The key check as kirvo sends it, framed as an addition of key 1 is.
std::vector<std::uint8_t> KeyCheckFrame(const std::string& sKey) {
    std::vector<std::uint8_t> frame = standin_test::AddKeyFrame(sKey);
    frame[0] = 0x88; // 0x8300C088
    return frame;
}

// Waits at most 10 s for the log to hold the text.
bool LogSays(const StandinFixture& standin, const std::string& sText) {
    for (int nTry = 0; nTry < 2000; ++nTry) {
        if (standin.Log().find(sText) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The same key is no error: added twice, or again after torbixd was killed, it changes
// nothing and every command agrees afterwards: new covers, an uncover that converts,
// and a delete that really locks.
TEST_F(Fscrypt, TheSameKeyAgainIsLoadedAndEveryCommandAgreesAfterAKill) {
    fs::create_directories(Path("old/inner"));
    WriteFile(Path("old/inner/a.txt"), "alpha");
    KirvoRun run = Kirvo({"add-key"}, "k");
    ASSERT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "key added\n");
    run = Kirvo({"add-key"}, "k");
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "key already loaded\n");
    Cover("old");
    const auto before = Snapshot(Path("old"));
    // Killed once with nothing more done, once after the key was loaded again.
    for (int nKill = 0; nKill < 2; ++nKill) {
        SCOPED_TRACE("kill " + std::to_string(nKill));
        standin.Kill();
        ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
        EXPECT_EQ(Status("old"), 0);
        run = Kirvo({"--json", "add-key"}, "k");
        EXPECT_EQ(run.nExit, 0) << run.sOut << standin.Log();
        EXPECT_NE(run.sOut.find(R"("answer":"key loaded again")"), std::string::npos) << run.sOut;
        EXPECT_EQ(Snapshot(Path("old")), before);
    }
    // Killed while add-key's check derives: nothing was half done.
    const pid_t nAdding = standin.StartKirvo({"add-key"}, "k");
    ASSERT_GT(nAdding, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    standin.Kill();
    EXPECT_EQ(standin.WaitKirvo(nAdding).nExit, 1);
    ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    EXPECT_EQ(Status("old"), 0);
    EXPECT_EQ(Kirvo({"add-key"}, "k").sOut, "key loaded again\n");
    const std::string sLog = standin.Log();
    EXPECT_NE(sLog.find("key 1 loaded again: the key held from before torbixd started"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find("replaced with another key"), std::string::npos) << sLog;
    // The check derived the key; the add-key that followed took that derivation.
    EXPECT_EQ(sLog.find("add key begun"), std::string::npos) << sLog;

    fs::create_directories(Path("fresh"));
    Cover("fresh");
    WriteFile(Path("fresh/b.txt"), "beta");
    ASSERT_EQ(Kirvo({"uncover", Path("old")}).nExit, 0) << standin.Log();
    EXPECT_EQ(Snapshot(Path("old")), before);
    EXPECT_EQ(HasPolicy(Path("old")), 0);
    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);
    EXPECT_EQ(Status("fresh"), 1);
    int nError = 0;
    kirvo_cli::ReadText(Path("fresh/b.txt"), nError);
    EXPECT_NE(nError, 0) << "the new cover reads without its key";
}

// A key that opens none of the covered folders is refused until asked for, and nothing
// changes meanwhile; --replace says what it locks.
TEST_F(Fscrypt, AWrongKeyIsRefusedSayingSoAndReplacingSaysWhatLocks) {
    fs::create_directories(Path("a"));
    fs::create_directories(Path("b/c"));
    AddKey("right");
    Cover("a");
    Cover("b/c");
    WriteFile(Path("a/note.txt"), "kept");
    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);

    KirvoRun run = Kirvo({"--json", "add-key"}, "wrong");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sOut.find(R"("code":86,"name":"ERROR_INVALID_PASSWORD")"), std::string::npos)
        << run.sOut;
    EXPECT_NE(run.sOut.find("the key opens none of the 2 folders covered with key 1"),
              std::string::npos)
        << run.sOut;
    EXPECT_EQ(Kirvo({"del-key"}).sOut, "no key was loaded\n") << "the check added nothing";
    EXPECT_EQ(Status("a"), 1);

    run = Kirvo({"add-key"}, "right");
    EXPECT_EQ(run.sOut, "key added\n") << run.sErr;
    int nError = 0;
    EXPECT_EQ(kirvo_cli::ReadText(Path("a/note.txt"), nError), "kept");

    run = Kirvo({"add-key"}, "wrong");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sErr.find("another key is loaded; add-key --replace replaces it, and then the "
                            "2 folders covered lock until their key is added again"),
              std::string::npos)
        << run.sErr;
    EXPECT_EQ(Status("a"), 0);
    run = Kirvo({"add-key", "--replace"}, "wrong");
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "key replaced: the 2 folders covered lock until their key is added "
                        "again\n");
    EXPECT_EQ(Status("a"), 1);
    EXPECT_NE(standin.Log().find("key 1 replaced with another key"), std::string::npos)
        << standin.Log();
}

// The check changes nothing and leaves no copy of the key behind: what it derived waits
// for this process's add-key of the same key alone, and any other key command wipes it.
TEST_F(Fscrypt, AKeyCheckChangesNothingAndLeavesNoCopyBehind) {
    const std::string sKey =
        "an fscrypt key check scan key " + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto check = [&] {
        const RawClient checking(standin.Devices() + "/TORBIX");
        checking.Send(KeyCheckFrame(sKey));
        int nKeepAlives = 0;
        return ReplyAfterKeepAlives(checking, 18, nKeepAlives);
    };
    // Not loaded, nothing to compare, nothing covered.
    ASSERT_EQ(check(), Hex("00000000 0A000000 00 00 00000000 00000000"));
    EXPECT_EQ(Kirvo({"del-key"}).sOut, "no key was loaded\n") << "nothing was added";
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), 0u) << "forgotten by the delete";

    ASSERT_EQ(check(), Hex("00000000 0A000000 00 00 00000000 00000000"));
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), 1u) << "kept for an add-key";
    const RawClient adding(standin.Devices() + "/TORBIX");
    adding.Send(standin_test::AddKeyFrame(sKey));
    EXPECT_EQ(adding.Receive(11), Hex("00000000 03000000 000013")) << "answered at once";
    EXPECT_EQ(standin.Log().find("add key begun"), std::string::npos) << standin.Log();
    fs::create_directories(Path("covered"));
    Cover("covered");
    ASSERT_EQ(check(), Hex("00000000 0A000000 01 01 01000000 01000000"));
    EXPECT_EQ(check(), check()) << "the same question, the same answer";
    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), 0u);
    EXPECT_EQ(Status("covered"), 1);
    // With no command after it, the derivation is wiped once its 10 s are over.
    ASSERT_EQ(check(), Hex("00000000 0A000000 00 00 01000000 01000000"));
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(11500));
    EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), 0u);
}

// torbixd killed while kirvo waits on a conversion: kirvo says so, and where to look, not
// a guess at a key; the next start puts the folder back whole.
TEST_F(Fscrypt, TorbixdKilledDuringALongCoverIsNamed) {
    fs::create_directories(Path("big"));
    for (int n = 0; n < 1500; ++n) {
        WriteFile(Path("big/f" + std::to_string(n)), std::string(4096, 'x'));
    }
    const auto before = Snapshot(Path("big"));
    AddKey();
    const pid_t nKirvo = standin.StartKirvo({"cover", Path("big")});
    ASSERT_GT(nKirvo, 0);
    ASSERT_TRUE(LogSays(standin, "cover begun")) << standin.Log();
    standin.Kill();
    const KirvoRun run = standin.WaitKirvo(nKirvo);
    EXPECT_EQ(run.nExit, 1) << run.sErr;
    EXPECT_NE(run.sErr.find(Path("big") + ": torbixd stopped during the call: whether it carried "
                                          "the request out is not known; its log says why it "
                                          "stopped"),
              std::string::npos)
        << run.sErr;
    EXPECT_EQ(run.sErr.find("add-key"), std::string::npos) << run.sErr;
    ASSERT_EQ(standin.Start({"--backend", "fscrypt"}), "");
    AddKey();
    EXPECT_EQ(Snapshot(Path("big")), before);
}

} // namespace
