// torbixd's fscrypt back end against the real kernel: an ext4 image with the encryption
// feature, loop-mounted in this test program's private mount namespace, served by torbixd
// and driven through kirvo and the real library, or frame by frame.
#include "encrypted_volume.h"
#include "hex.h"
#include "mount_sandbox.h"
#include "standin_fixture.h"

#include <atomic>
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
using standin_test::Hex;
using standin_test::KirvoRun;
using standin_test::kKeyHash1;
using standin_test::kZeros28;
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

std::string Le32(std::uint32_t n) {
    char sz[9];
    std::snprintf(sz, sizeof sz, "%02X%02X%02X%02X", n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF,
                  n >> 24);
    return sz;
}

// A folder request frame as the library builds it, the folder given in ASCII.
std::vector<std::uint8_t> FolderFrame(const char* pszCode, const std::string& sFolder) {
    const bool bCover = std::string(pszCode) == "04C00083";
    std::string sInput =
        "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17" +
        (bCover ? "01000000" + kZeros28 + "FE000000" : "00000000" + kZeros28 + "FF000000") +
        "24 00 18 00000000" + kZeros28 + "FF000000 00 00 19";
    char szLength[16];
    std::snprintf(szLength, sizeof szLength, "%02X%02X15",
                  static_cast<unsigned>(2 * sFolder.size()) & 0xFF,
                  static_cast<unsigned>(2 * sFolder.size()) >> 8);
    sInput += szLength;
    for (const char c : sFolder) {
        char szUnit[8];
        std::snprintf(szUnit, sizeof szUnit, "%02X00", static_cast<unsigned char>(c));
        sInput += szUnit;
    }
    const std::size_t nInput = Hex(sInput).size();
    return Hex(std::string(pszCode) + Le32(static_cast<std::uint32_t>(nInput)) + "00100000" +
               sInput);
}

constexpr const char* kCover = "04C00083";
constexpr const char* kUncover = "08C00083";
constexpr const char* kAccessTest = "2CC00083";

class Fscrypt : public testing::Test {
protected:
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

    std::string Path(const std::string& sBelow) const { return standin.Work() + "/" + sBelow; }
    KirvoRun Kirvo(const std::vector<std::string>& arguments, const std::string& sStdin = "") {
        return standin.Kirvo(arguments, sStdin);
    }
    void AddKey(const std::string& sKey = "a fscrypt test key") {
        const KirvoRun run = Kirvo({"add-key"}, sKey);
        ASSERT_EQ(run.nExit, 0) << run.sOut << run.sErr;
    }
    void Cover(const std::string& sBelow) {
        const KirvoRun run = Kirvo({"cover", Path(sBelow)});
        ASSERT_EQ(run.nExit, 0) << run.sOut << run.sErr << standin.Log();
    }
    // AccessTest's code for the folder, through kirvo.
    int Status(const std::string& sBelow) {
        const std::string sOut = Kirvo({"--json", "status", Path(sBelow)}).sOut;
        const std::size_t nAt = sOut.find("\"result\":");
        return nAt == std::string::npos ? -1 : std::stoi(sOut.substr(nAt + 9));
    }
    // One frame to the volume's device and its whole reply.
    std::vector<std::uint8_t> Ask(const std::vector<std::uint8_t>& frame, std::size_t nReply) {
        RawClient client(standin.Devices() + "/" + standin.VolumeDevice());
        client.Send(frame);
        client.EndSending(); // so that a shorter reply than expected ends the wait
        return client.Receive(nReply);
    }

    StandinFixture standin;
    std::optional<EncryptedVolume> volume; // unmounted before torbixd is stopped
};

TEST_F(Fscrypt, EveryCommandHasItsRealEffect) {
    fs::create_directories(Path("reports"));
    fs::create_directories(Path("plain"));
    ASSERT_EQ(::chown(Path("reports").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(Path("reports").c_str(), 0750), 0);
    const std::string sSecret = "the words of a covered file, 7f3e";
    const std::string sPlain = "the words of a plain file, 9a1c";

    AddKey();
    Cover("reports");
    EXPECT_EQ(Status("reports"), 0);
    EXPECT_EQ(HasPolicy(Path("reports")), 1);
    char blob[64] = {};
    EXPECT_EQ(::getxattr(Path("reports").c_str(), kBlobAttribute, blob, sizeof blob), 24)
        << "CoverFolder's blob is the 24-byte time text";
    WriteFile(Path("reports/note.txt"), sSecret);
    WriteFile(Path("plain/control.txt"), sPlain);
    ASSERT_TRUE(volume->Flush());
    EXPECT_FALSE(volume->ImageHolds(sSecret));
    EXPECT_TRUE(volume->ImageHolds(sPlain)) << "the image is searched as it should be";

    ASSERT_EQ(Kirvo({"del-key"}).nExit, 0);
    EXPECT_EQ(Status("reports"), 1);
    const auto locked = Names(Path("reports"));
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_NE(locked[0], "note.txt");
    int nError = 0;
    kirvo_cli::ReadText(Path("reports/" + locked[0]), nError);
    EXPECT_EQ(nError, ENOKEY);

    AddKey();
    EXPECT_EQ(Status("reports"), 0);
    EXPECT_EQ(kirvo_cli::ReadText(Path("reports/note.txt"), nError), sSecret);
    // Inside a covered folder is covered, whether the folder is there or not. kirvo asks
    // only of folders that exist, so the device is asked directly.
    EXPECT_EQ(Ask(FolderFrame(kAccessTest, "/reports/deep/not/there"), 12),
              Hex("00000000 04000000 01002600"));
    EXPECT_EQ(Ask(FolderFrame(kAccessTest, "/plain/not/there"), 12),
              Hex("00000000 04000000 01002602"));
    EXPECT_EQ(Ask(FolderFrame(kAccessTest, "/plain/control.txt"), 12),
              Hex("00000000 04000000 01002602"));

    fs::remove(Path("reports/note.txt"));
    ASSERT_EQ(Kirvo({"uncover", Path("reports")}).nExit, 0) << standin.Log();
    EXPECT_EQ(Status("reports"), 2);
    EXPECT_EQ(HasPolicy(Path("reports")), 0);
    struct stat status {};
    ASSERT_EQ(::stat(Path("reports").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    EXPECT_EQ(Names(standin.Work()).size(), 3u) << "lost+found, plain, reports: no spare left";
    WriteFile(Path("reports/after.txt"), sSecret);
    ASSERT_TRUE(volume->Flush());
    EXPECT_TRUE(volume->ImageHolds(sSecret)) << "the uncovered folder is plain";

    ASSERT_EQ(Kirvo({"delete-all-keys"}).nExit, 0);
    const std::string sLog = standin.Log();
    EXPECT_NE(sLog.find("with the fscrypt back end"), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("a fscrypt test key"), std::string::npos) << sLog;
}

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
    const KirvoRun replaced = Kirvo({"--json", "add-key"}, "second key");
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

TEST_F(Fscrypt, AFileStillOpenIsLoggedWhenItsKeyGoes) {
    fs::create_directories(Path("reports"));
    AddKey();
    Cover("reports");
    WriteFile(Path("reports/open.txt"), "still open");
    const int nOpen = ::open(Path("reports/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nOpen, 0);
    const KirvoRun run = Kirvo({"--json", "del-key"});
    EXPECT_EQ(run.sOut,
              R"({"command":"del-key","call":"DelKey","result":1,"answer":"key deleted","exit":0})"
              "\n");
    EXPECT_EQ(Status("reports"), 1) << "a key only partly removed is not present";
    EXPECT_NE(standin.Log().find("files still open in its folders stay readable"),
              std::string::npos)
        << standin.Log();
    ::close(nOpen);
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
    // Enough derivations, each about half a second, for keep-alives to be due.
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
    // A keep-alive, so the answer is still to come: the access test is answered before it,
    // and from the keys as they were, not half added.
    ASSERT_EQ(adding.Receive(8), Hex("FFFFFFFF 00000000")) << standin.Log();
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
    const KirvoRun replaced = Kirvo({"--json", "add-key"}, "another key");
    EXPECT_EQ(replaced.nExit, 0) << replaced.sOut << replaced.sErr;
    EXPECT_NE(replaced.sOut.find("\"answer\":\"key replaced\""), std::string::npos)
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

TEST_F(BackendChoice, AutoServesTmpfsWithRecordsAndSaysItEncryptsNothing) {
    kirvo::test::TmpfsMount work(standin.Work());
    ASSERT_TRUE(work.IsMounted()) << work.Error();
    ASSERT_EQ(standin.Start(), "");
    EXPECT_NE(
        standin.Log().find("with the records back end (its filesystem (tmpfs) does not encrypt"),
        std::string::npos)
        << standin.Log();
    EXPECT_NE(standin.Log().find("its covers are names only and encrypt nothing"),
              std::string::npos);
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

} // namespace
