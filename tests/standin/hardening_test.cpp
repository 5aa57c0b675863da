// torbixd against a hostile local user and a hostile peer: directories it must not trust,
// links planted at its names, its descriptor limit, a log nobody reads, a client that
// floods it, clients that hold partial frames, text meant to forge log lines, and kill -9
// in the middle of a stream of covers.
#include "hex.h"
#include "standin_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <climits>
#include <random>
#include <memory>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using standin_test::Hex;
using standin_test::kKeyHash1;
using standin_test::kRecords;
using standin_test::kZeros28;
using standin_test::RawClient;
using standin_test::StandinFixture;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCoverCode = 0x8300C004;
constexpr std::uint32_t kAccessTestCode = 0x8300C02C;

const std::string kAddKey = "10C00083 2D000000 C8000000 " + kKeyHash1 + "03 00 11 616263";
const std::string kKeyAdded = "00000000 03000000 000013";
// The records of a cover with key 1, and of an access test, without the folder name.
const std::string kCoverKeys = "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17 01000000" +
                               kZeros28 + "FE000000 24 00 18 00000000" + kZeros28 +
                               "FF000000 00 00 19";
const std::string kNoKeys = "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17 00000000" +
                            kZeros28 + "FF000000 24 00 18 00000000" + kZeros28 + "FF000000" +
                            "00 00 19";
const Bytes kCovered = Hex("00000000 03000000 00001C");

void Put32(Bytes& bytes, std::uint32_t nValue) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(nValue >> (8 * i)));
    }
}

// A folder request frame, the name in UTF-16 as the library sends it.
Bytes FolderFrame(std::uint32_t nCode, const std::u16string& sFolder) {
    Bytes records = Hex(nCode == kCoverCode ? kCoverKeys : kNoKeys);
    const std::size_t nNameBytes = 2 * sFolder.size();
    records.push_back(static_cast<std::uint8_t>(nNameBytes));
    records.push_back(static_cast<std::uint8_t>(nNameBytes >> 8));
    records.push_back(0x15);
    for (const char16_t c : sFolder) {
        records.push_back(static_cast<std::uint8_t>(c));
        records.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    Bytes frame;
    Put32(frame, nCode);
    Put32(frame, static_cast<std::uint32_t>(records.size()));
    Put32(frame, 4096);
    frame.insert(frame.end(), records.begin(), records.end());
    return frame;
}

// The same for an ASCII name.
Bytes FolderFrame(std::uint32_t nCode, const std::string& sFolder) {
    std::u16string units;
    for (const char c : sFolder) {
        units += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return FolderFrame(nCode, units);
}

Bytes AccessAnswer(std::uint8_t nInfo) {
    Bytes answer = Hex("00000000 04000000 010026");
    answer.push_back(nInfo);
    return answer;
}

std::string ReadText(const std::string& sPath) {
    std::ifstream file(sPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::size_t CountOf(const std::string& sText, const std::string& sPart) {
    std::size_t nCount = 0;
    for (std::size_t n = sText.find(sPart); n != std::string::npos; n = sText.find(sPart, n + 1)) {
        ++nCount;
    }
    return nCount;
}

class Hardening : public testing::Test {
protected:
    std::string Control() const { return standin.Devices() + "/TORBIX"; }
    std::string Volume() const { return standin.Devices() + "/" + standin.VolumeDevice(); }
    void AddKey() const {
        RawClient client(Control());
        client.Send(Hex(kAddKey));
        ASSERT_EQ(client.Receive(11), Hex(kKeyAdded));
    }
    StandinFixture standin;
};

bool IsRoot() {
    return ::geteuid() == 0;
}

// ---- directories it must not trust -------------------------------------------------

struct DirectoryCase {
    const char* pszName;
    bool bStateDirectory; // else the device directory
    uid_t nOwner;
    mode_t nMode;
    const char* pszWhy;
};

void PrintTo(const DirectoryCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class UnsafeDirectory : public Hardening, public testing::WithParamInterface<DirectoryCase> {};

TEST_P(UnsafeDirectory, IsRefusedAtStart) {
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to give a directory to another user";
    }
    const DirectoryCase& c = GetParam();
    const std::string sDirectory = c.bStateDirectory ? standin.State() : standin.Devices();
    fs::create_directories(sDirectory);
    ASSERT_EQ(::chown(sDirectory.c_str(), c.nOwner, c.nOwner), 0);
    ASSERT_EQ(::chmod(sDirectory.c_str(), c.nMode), 0);
    const std::string sWhy = standin.Start(kRecords);
    EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sWhy;
    EXPECT_NE(standin.Log().find(c.pszWhy), std::string::npos) << standin.Log();
    if (c.bStateDirectory) {
        EXPECT_FALSE(fs::exists(sDirectory + "/lock")) << "nothing is made in it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, UnsafeDirectory,
    testing::Values(DirectoryCase{"StateOfAnotherUser", true, 65534, 0700, "belongs to uid 65534"},
                    DirectoryCase{"StateOthersMayWrite", true, 0, 0777, "others may write it"},
                    DirectoryCase{"StateItsGroupMayWrite", true, 0, 0770, "its group may write it"},
                    DirectoryCase{"DevicesOfAnotherUser", false, 65534, 0755,
                                  "belongs to uid 65534"},
                    DirectoryCase{"DevicesLikeTmp", false, 0, 01777, "others may write it"}),
    [](const auto& test) { return std::string(test.param.pszName); });

TEST_F(Hardening, AStateDirectoryAnotherUserMayWriteThroughAnAclIsRefused) {
    fs::create_directories(standin.State());
    ASSERT_EQ(::chmod(standin.State().c_str(), 0700), 0);
    const std::string sAcl = "setfacl -m u:65534:rwx " + standin.State() + " 2>&1";
    if (std::system(sAcl.c_str()) != 0) {
        GTEST_SKIP() << "setfacl cannot give the directory an ACL here";
    }
    const std::string sWhy = standin.Start(kRecords);
    EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sWhy;
    EXPECT_NE(standin.Log().find("its group may write it"), std::string::npos) << standin.Log();
    EXPECT_FALSE(fs::exists(standin.State() + "/lock")) << "nothing is made in it";
}

TEST_F(Hardening, AStateDirectoryThatIsALinkIsRefused) {
    fs::create_directory(standin.Root() + "/elsewhere");
    fs::create_directory_symlink(standin.Root() + "/elsewhere", standin.State());
    const std::string sWhy = standin.Start(kRecords);
    EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sWhy;
    EXPECT_NE(standin.Log().find("a link is not followed"), std::string::npos) << standin.Log();
}

TEST_F(Hardening, MissingDirectoriesAreMadeWithSafeModes) {
    fs::remove(standin.Devices());
    ASSERT_EQ(standin.Start(kRecords), "");
    struct stat state {};
    struct stat devices {};
    ASSERT_EQ(::stat(standin.State().c_str(), &state), 0);
    ASSERT_EQ(::stat(standin.Devices().c_str(), &devices), 0);
    EXPECT_EQ(state.st_mode & 07777, 0700u);
    EXPECT_EQ(devices.st_mode & 07777, 0755u);
    struct stat control {};
    ASSERT_EQ(::lstat(Control().c_str(), &control), 0);
    EXPECT_EQ(control.st_mode & 07777, 0600u);
}

// ---- links planted at every name it writes ----------------------------------------

struct PlantCase {
    const char* pszName;
    bool bInState;        // else in the device directory
    const char* pszEntry; // "VOLUME" stands for the volume's device name
    bool bStarts;         // torbixd still starts (the name is one it replaces)
};

void PrintTo(const PlantCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class PlantedLink : public Hardening, public testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedLink, TouchesNothingOutside) {
    const PlantCase& c = GetParam();
    // A first run makes the state directory and tells the volume's name.
    ASSERT_EQ(standin.Start(kRecords), "");
    std::string sEntry = c.pszEntry;
    if (const auto nAt = sEntry.find("VOLUME"); nAt != std::string::npos) {
        sEntry.replace(nAt, 6, standin.VolumeDevice());
    }
    ASSERT_EQ(standin.Stop(), 0);
    for (const auto& entry : fs::directory_iterator(standin.State())) {
        if (entry.path().filename() != "lock") {
            fs::remove(entry.path());
        }
    }

    // One link to a file of root's, one to a name that does not exist yet.
    const std::string sVictim = standin.Root() + "/victim";
    const std::string sPlanted = standin.Root() + "/planted";
    std::ofstream(sVictim) << "root's own bytes\n";
    ::chmod(sVictim.c_str(), 0644);
    const std::string sDirectory = c.bInState ? standin.State() : standin.Devices();
    int nRun = 0;
    for (const std::string& sTarget : {sVictim, sPlanted}) {
        ++nRun;
        fs::remove(sDirectory + "/" + sEntry);
        fs::create_symlink(sTarget, sDirectory + "/" + sEntry);
        const std::string sWhy = standin.Start(kRecords);
        if (c.bStarts) {
            ASSERT_EQ(sWhy, "") << standin.Log();
            AddKey();
            RawClient client(Volume());
            client.Send(FolderFrame(kCoverCode, "/covered" + std::to_string(nRun)));
            EXPECT_EQ(client.Receive(11), kCovered);
            EXPECT_EQ(standin.Stop(), 0); // folds the journal: a new snapshot
        } else {
            EXPECT_NE(sWhy.find("exit status 1"), std::string::npos) << sWhy;
        }
        EXPECT_EQ(ReadText(sVictim), "root's own bytes\n");
        struct stat victim {};
        ASSERT_EQ(::stat(sVictim.c_str(), &victim), 0);
        EXPECT_EQ(victim.st_mode & 07777, 0644u);
        EXPECT_FALSE(fs::exists(sPlanted)) << "nothing was made where the link points";
    }
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedLink,
                         testing::Values(PlantCase{"Lock", true, "lock", false},
                                         PlantCase{"Snapshot", true, "VOLUME.covers", false},
                                         PlantCase{"NewSnapshot", true, "VOLUME.covers.new", true},
                                         PlantCase{"Journal", true, "VOLUME.journal", false},
                                         PlantCase{"SetAsideJournal", true, "VOLUME.journal.old",
                                                   false},
                                         PlantCase{"ControlSocket", false, "TORBIX", false}),
                         [](const auto& test) { return std::string(test.param.pszName); });

TEST_F(Hardening, GroupSocketsAreMadeWithTheirMode) {
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to serve a group";
    }
    ASSERT_EQ(standin.Start({"--backend", "records", "--group", "nogroup"}), "");
    struct stat control {};
    ASSERT_EQ(::lstat(Control().c_str(), &control), 0);
    EXPECT_EQ(control.st_mode & 07777, 0660u);
    EXPECT_EQ(control.st_gid, 65534u);
}

// ---- no wait without end -----------------------------------------------------------

TEST_F(Hardening, AtItsDescriptorLimitNewClientsAreShedAtOnce) {
    ASSERT_EQ(standin.Start(kRecords, {"/usr/bin/prlimit", "--nofile=40"}), "") << standin.Log();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int n = 0; n < 60; ++n) {
        clients.push_back(std::make_unique<RawClient>(Control()));
        ASSERT_TRUE(clients.back()->Connected());
    }
    // Every client gets an answer or a hang-up, none a wait: the last ones are shed.
    int nAnswered = 0;
    int nShed = 0;
    for (auto& pClient : clients) {
        const int nSocket = pClient->Socket();
        timeval limit{5, 0};
        ::setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        pClient->Send(Hex(kAddKey));
        std::uint8_t reply[11];
        const ssize_t nGot = ::recv(nSocket, reply, sizeof reply, MSG_WAITALL);
        // A shed client sees the end of the stream, or a reset when its request came
        // before the close; only a timeout is a wait.
        const int nError = nGot < 0 ? errno : 0;
        ASSERT_TRUE(nGot >= 0 || nError == ECONNRESET)
            << "a client was left waiting: " << std::strerror(nError);
        (nGot == sizeof reply ? nAnswered : nShed) += 1;
    }
    EXPECT_GT(nAnswered, 0);
    EXPECT_GT(nShed, 0);
    EXPECT_NE(standin.Log().find("out of file descriptors, a new connection was closed at once"),
              std::string::npos)
        << standin.Log();
}

TEST_F(Hardening, ServesWhileItsStandardErrorIsAFullPipe) {
    const std::string sFifo = standin.Root() + "/log.fifo";
    ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
    // Held open and never read until the end; filled to the brim before torbixd starts.
    const int nPipe = ::open(sFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(nPipe, 0);
    const std::string sFill(4096, 'x');
    std::size_t nFilled = 0;
    for (ssize_t n; (n = ::write(nPipe, sFill.data(), sFill.size())) > 0;) {
        nFilled += static_cast<std::size_t>(n);
    }
    standin.LogTo(sFifo);
    ASSERT_EQ(standin.Start(kRecords), "");
    AddKey();
    // Many logged changes and refusals, each answered although no line can be written.
    RawClient client(Volume());
    for (int n = 0; n < 1500; ++n) {
        client.Send(FolderFrame(kCoverCode, "/f" + std::to_string(n)));
        ASSERT_EQ(client.Receive(11), kCovered) << "cover " << n;
        client.Send(Hex("00C00083 00000000 C8000000"));
        ASSERT_EQ(client.Receive(8), Hex("01000000 00000000")) << "refusal " << n;
    }
    RawClient other(Volume());
    other.Send(FolderFrame(kAccessTestCode, "/f7"));
    EXPECT_EQ(other.Receive(12), AccessAnswer(0x00));

    // Once the pipe is read, the count of lost lines follows the next line.
    std::string sLog;
    char buffer[65536];
    for (std::size_t nSkipped = 0; nSkipped < nFilled;) {
        const ssize_t n = ::read(nPipe, buffer, std::min(sizeof buffer, nFilled - nSkipped));
        ASSERT_GT(n, 0);
        nSkipped += static_cast<std::size_t>(n);
    }
    const std::string sDropped = "log lines were dropped: standard error did not take them in time";
    auto ReadUntil = [&](const std::string& sPart) {
        for (int nTries = 0; nTries < 100 && sLog.find(sPart) == std::string::npos; ++nTries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (ssize_t n; (n = ::read(nPipe, buffer, sizeof buffer)) > 0;) {
                sLog.append(buffer, static_cast<std::size_t>(n));
            }
        }
    };
    ReadUntil(sDropped);
    EXPECT_NE(sLog.find(sDropped), std::string::npos) << sLog;
    client.Send(FolderFrame(kCoverCode, "/last"));
    ASSERT_EQ(client.Receive(11), kCovered);
    ReadUntil("/last");
    EXPECT_NE(sLog.find("/last: covered with key 1\n"), std::string::npos) << sLog;
    ::close(nPipe);
}

// ---- fairness and bounds -----------------------------------------------------------

TEST_F(Hardening, AFloodOfCoversHoldsUpNoOtherClient) {
    ASSERT_EQ(standin.Start(kRecords), "");
    AddKey();
    constexpr int kFlood = 3000;
    RawClient flood(Volume());
    std::atomic<int> nAnswered{0};
    std::thread reader([&] {
        for (int n = 0; n < kFlood; ++n) {
            if (flood.Receive(11) != kCovered) {
                return;
            }
            ++nAnswered;
        }
    });
    std::thread sender([&] {
        Bytes all;
        for (int n = 0; n < kFlood; ++n) {
            const Bytes frame = FolderFrame(kCoverCode, "/flood/" + std::to_string(n));
            all.insert(all.end(), frame.begin(), frame.end());
        }
        flood.Send(all);
    });
    for (int nWaits = 0; nAnswered < 200 && nWaits < 30000; ++nWaits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // torbixd is held still while the other client connects and asks, so that the floods
    // made before are those its log shows, however late this process's threads run.
    ASSERT_EQ(::kill(standin.Pid(), SIGSTOP), 0);
    siginfo_t stopped{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(standin.Pid()), &stopped, WSTOPPED | WNOWAIT), 0);
    const int nBefore = static_cast<int>(CountOf(standin.Log(), "/flood/"));
    RawClient other(Volume());
    other.Send(FolderFrame(kCoverCode, "/other"));
    ASSERT_EQ(::kill(standin.Pid(), SIGCONT), 0);
    EXPECT_EQ(other.Receive(11), kCovered);
    sender.join();
    reader.join();
    ASSERT_EQ(nAnswered, kFlood);

    // Where the other cover came in the order torbixd made them.
    const std::string sLog = standin.Log();
    const std::size_t nOther = sLog.find("/other: covered");
    ASSERT_NE(nOther, std::string::npos);
    const int nFloodsFirst = static_cast<int>(CountOf(sLog.substr(0, nOther), "/flood/"));
    EXPECT_LT(nFloodsFirst - nBefore, 32)
        << "the other client waited for that many covers of the flood";
}

TEST_F(Hardening, ManyPartialFramesHaveACeiling) {
    ASSERT_EQ(standin.Start(kRecords), "");
    // 150 clients each start a frame of the largest size and send 700 KiB of it: over
    // 100 MiB if all were kept.
    std::vector<std::unique_ptr<RawClient>> clients;
    Bytes part = Hex("10C00083 F4FF0F00 C8000000");
    part.resize(700 * 1024, 0x00);
    for (int n = 0; n < 150; ++n) {
        clients.push_back(std::make_unique<RawClient>(Control()));
        ASSERT_TRUE(clients.back()->Connected());
        clients.back()->Send(part);
    }
    // Only as many as fit the ceiling of 32 MiB are kept; the rest are cut.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int nKept = 0;
    for (const auto& pClient : clients) {
        std::uint8_t byte = 0;
        const ssize_t nGot = ::recv(pClient->Socket(), &byte, 1, MSG_DONTWAIT);
        nKept += nGot < 0 && errno == EAGAIN ? 1 : 0;
    }
    EXPECT_LE(nKept, 32 * 1024 / 700 + 1);
    EXPECT_GT(nKept, 0);
    EXPECT_NE(standin.Log().find("the input of all connections is at its ceiling of 33554432 "
                                 "bytes; a connection holding"),
              std::string::npos)
        << standin.Log();
    // The service still answers.
    RawClient other(Control());
    other.Send(Hex(kAddKey));
    EXPECT_EQ(other.Receive(11), Hex(kKeyAdded));
}

TEST_F(Hardening, AClientInsideAFrameTooLongIsCut) {
    ASSERT_EQ(standin.Start(kRecords), "");
    RawClient half(Control());
    const Bytes frame = Hex(kAddKey);
    half.Send({frame.begin(), frame.begin() + 20});
    timeval limit{20, 0};
    ::setsockopt(half.Socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t byte = 0;
    EXPECT_EQ(::recv(half.Socket(), &byte, 1, 0), 0) << "cut, not left waiting";
    EXPECT_NE(standin.Log().find("TORBIX: a connection (uid " + std::to_string(::geteuid()) +
                                 ") stayed inside a frame for over 10 s; cut"),
              std::string::npos)
        << standin.Log();
}

TEST_F(Hardening, TimeSpentOnAnotherClientIsNotCountedAgainstAFrame) {
    const char* pszStrace = "/usr/bin/strace";
    if (::access(pszStrace, X_OK) != 0) {
        GTEST_SKIP() << "needs strace to hold torbixd in a system call";
    }
    // The first record torbixd syncs takes 11 s: longer than a frame may take.
    // Traced from a grandchild: torbixd stays this process's child, to be killed.
    ASSERT_EQ(
        standin.Start(kRecords, {pszStrace, "-D", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                                 "-e", "inject=fdatasync:delay_enter=11000000:when=1"}),
        "")
        << standin.Log();
    AddKey();
    // A begins a frame; its first answer shows that torbixd holds the rest of the bytes.
    RawClient a(Volume());
    Bytes start = FolderFrame(kAccessTestCode, "/a");
    const Bytes cover = FolderFrame(kCoverCode, "/a");
    start.insert(start.end(), cover.begin(), cover.begin() + 20);
    a.Send(start);
    ASSERT_EQ(a.Receive(12), AccessAnswer(0x02));
    // B's cover is written and being synced: torbixd is busy with it...
    const std::string sJournal = standin.State() + "/" + standin.VolumeDevice() + ".journal";
    RawClient b(Volume());
    b.Send(FolderFrame(kCoverCode, "/b"));
    for (int nWaits = 0; ReadText(sJournal).find("/b") == std::string::npos && nWaits < 10000;
         ++nWaits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(ReadText(sJournal).find("/b"), std::string::npos) << "B's cover was written";
    // ...when the rest of A's frame comes, long before A's limit.
    a.Send({cover.begin() + 20, cover.end()});
    EXPECT_EQ(b.Receive(11), kCovered);
    EXPECT_EQ(a.Receive(11), kCovered) << standin.Log();
    EXPECT_EQ(standin.Log().find("; cut"), std::string::npos) << standin.Log();
}

// ---- the log -----------------------------------------------------------------------

TEST_F(Hardening, ClientTextCannotForgeLogLines) {
    ASSERT_EQ(standin.Start(kRecords), "");
    AddKey();
    RawClient client(Volume());
    client.Send(FolderFrame(kCoverCode, "/a\ntorbixd: key 9 added\x1b[2J"));
    EXPECT_EQ(client.Receive(11), kCovered);
    ASSERT_EQ(standin.Stop(), 0);
    const std::string sLog = standin.Log();
    EXPECT_NE(sLog.find("/a\\x0atorbixd: key 9 added\\x1b[2J: covered with key 1"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(sLog.find("\ntorbixd: key 9 added"), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find('\x1b'), std::string::npos);
}

TEST_F(Hardening, RepeatedRefusalsOfOnePeerAreRateLimited) {
    ASSERT_EQ(standin.Start(kRecords), "");
    RawClient client(Control());
    for (int n = 0; n < 100; ++n) {
        client.Send(Hex("00C00083 00000000 C8000000"));
        ASSERT_EQ(client.Receive(8), Hex("01000000 00000000"));
    }
    EXPECT_EQ(CountOf(standin.Log(), "unknown code 0x8300C000 refused"), 5u) << standin.Log();
    // Once the ten seconds are over, the rest are counted in one line.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_NE(standin.Log().find("uid " + std::to_string(::geteuid()) +
                                 ": 95 more refusals were not logged"),
              std::string::npos)
        << standin.Log();
}

TEST_F(Hardening, OnTheJournalsStreamLinesCarryTheirPriority) {
    const std::string sLog = standin.Root() + "/torbixd.log";
    std::ofstream(sLog).flush();
    struct stat status {};
    ASSERT_EQ(::stat(sLog.c_str(), &status), 0);
    const std::string sStream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    ::setenv("JOURNAL_STREAM", sStream.c_str(), 1);
    const std::string sWhy = standin.Start(kRecords);
    ::unsetenv("JOURNAL_STREAM");
    ASSERT_EQ(sWhy, "");
    RawClient client(Control());
    client.Send(Hex("00C00083 00000000 C8000000"));
    ASSERT_EQ(client.Receive(8), Hex("01000000 00000000"));
    ASSERT_EQ(standin.Stop(), 0);
    const std::string sText = standin.Log();
    EXPECT_EQ(sText.rfind("<6>torbixd: ", 0), 0u) << sText;
    EXPECT_NE(sText.find("<4>torbixd: TORBIX: unknown code 0x8300C000 refused"), std::string::npos)
        << sText;
}

// ---- a failed save ------------------------------------------------------------------

TEST_F(Hardening, AFailedRecordLeavesDiskAndMemoryAgreeing) {
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to mount a small tmpfs for the state directory";
    }
    fs::create_directory(standin.State());
    ASSERT_EQ(::mount("tmpfs", standin.State().c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
    struct Unmount {
        std::string sPath;
        ~Unmount() { ::umount2(sPath.c_str(), MNT_DETACH); }
    } unmount{standin.State()};
    ASSERT_EQ(standin.Start(kRecords), "");
    AddKey();
    RawClient client(Volume());
    // Covers until the next record would need a page of its own...
    const std::string sJournal = standin.State() + "/" + standin.VolumeDevice() + ".journal";
    for (int n = 0; n < 100 || 4096 - fs::file_size(sJournal) % 4096 > 24; ++n) {
        client.Send(FolderFrame(kCoverCode, "/c" + std::to_string(n)));
        ASSERT_EQ(client.Receive(11), kCovered) << n;
    }
    const auto nJournalBytes = fs::file_size(sJournal);
    // ...and a filesystem with no page left.
    const std::string sFiller = standin.State() + "/filler";
    {
        const int nFiller = ::open(sFiller.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string sBlock(4096, 'f');
        while (::write(nFiller, sBlock.data(), sBlock.size()) > 0) {
        }
        ::close(nFiller);
    }
    client.Send(FolderFrame(kCoverCode, "/refused"));
    EXPECT_EQ(client.Receive(8), Hex("1D000000 00000000")) << "29, the write fault";
    EXPECT_EQ(fs::file_size(sJournal), nJournalBytes) << "the record was taken back";
    client.Send(FolderFrame(kAccessTestCode, "/refused"));
    EXPECT_EQ(client.Receive(12), AccessAnswer(0x02)) << "memory agrees with the reply";

    fs::remove(sFiller);
    ASSERT_EQ(standin.Stop(), 0);
    ASSERT_EQ(standin.Start(kRecords), "") << standin.Log();
    RawClient after(Volume());
    after.Send(FolderFrame(kAccessTestCode, "/refused"));
    EXPECT_EQ(after.Receive(12), AccessAnswer(0x02)) << "and so does the disk";
    after.Send(FolderFrame(kAccessTestCode, "/c0"));
    EXPECT_EQ(after.Receive(12), AccessAnswer(0x01));
    EXPECT_NE(standin.Log().find("change not made, it could not be recorded: cannot append to"),
              std::string::npos)
        << standin.Log();
}

// ---- acknowledged changes survive kill -9 ------------------------------------------

TEST_F(Hardening, NoAcknowledgedCoverIsLostToKillNine) {
    std::vector<std::string> acknowledged;
    for (int nRound = 0; nRound < 12; ++nRound) {
        ASSERT_EQ(standin.Start(kRecords), "") << "round " << nRound << "\n" << standin.Log();
        AddKey();
        RawClient client(Volume());
        std::vector<std::string> sent;
        for (int n = 0; n < 600; ++n) {
            sent.push_back("/r" + std::to_string(nRound) + "/" + std::to_string(n));
        }
        std::thread sender([&] {
            for (const std::string& sFolder : sent) {
                client.Send(FolderFrame(kCoverCode, sFolder));
            }
        });
        // Killed at a different point of each round: after 100, 137, 174 ... answers,
        // with the rest of the round's covers on their way.
        std::atomic<int> nAnswered{0};
        std::atomic<bool> bReading{true};
        const int nKillAfter = 100 + 37 * nRound;
        std::thread killer([&] {
            while (bReading && nAnswered < nKillAfter) {
                std::this_thread::yield();
            }
            standin.Kill();
        });
        for (const std::string& sFolder : sent) {
            if (client.Receive(11) != kCovered) {
                break;
            }
            acknowledged.push_back(sFolder);
            ++nAnswered;
        }
        bReading = false;
        killer.join();
        EXPECT_GE(nAnswered, nKillAfter) << "round " << nRound << " ended before the kill\n"
                                         << standin.Log();
        client.EndSending();
        sender.join();
    }
    ASSERT_EQ(standin.Start(kRecords), "") << standin.Log();
    // Keys are not kept: each acknowledged folder is covered, its key not loaded.
    RawClient client(Volume());
    for (const std::string& sFolder : acknowledged) {
        client.Send(FolderFrame(kAccessTestCode, sFolder));
        ASSERT_EQ(client.Receive(12), AccessAnswer(0x01)) << sFolder;
    }
    EXPECT_GT(acknowledged.size(), 1024u) << "enough changes to fold the journal now and then";
}

// ---- what stays in its memory and its log -------------------------------------------

// After each key command the key string is held once, in guarded memory, while it is
// loaded, and nowhere at all once it is deleted or its request refused: no read buffer,
// stack frame or heap block that carried a request keeps a copy.
TEST_F(Hardening, NoCopyOfAKeyOutlivesItsRequest) {
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to read torbixd's memory, which it makes undumpable";
    }
    ASSERT_EQ(standin.Start(), "");
    std::random_device random;
    char szKey[41];
    std::snprintf(szKey, sizeof szKey, "memory scan key %08x%08x%08x", random(), random(),
                  random());
    const std::string sKey = szKey;
    const auto send = [this, &sKey](const std::string& sDevice, const Bytes& frame,
                                    const Bytes& expected) {
        RawClient client(sDevice);
        client.Send(frame);
        EXPECT_EQ(client.Receive(expected.size()), expected);
    };
    const Bytes kDelKey = Hex("14C00083 27000000 C8000000 " + kKeyHash1);
    const Bytes kDeleteAll = Hex("1CC00083 00000000 C8000000");
    const Bytes kAdded = Hex(kKeyAdded);
    struct Step {
        const char* pszWhat;
        std::string sDevice;
        Bytes frame;
        Bytes reply;
        std::size_t nCopies; // afterwards
    };
    const Bytes addKey = standin_test::AddKeyFrame(sKey);
    Bytes noNumber(addKey.begin(), addKey.begin() + 12); // the key data without its number
    noNumber.insert(noNumber.end(), addKey.begin() + 12 + 39, addKey.end());
    noNumber[4] = static_cast<std::uint8_t>(noNumber.size() - 12);
    Bytes asAccessTest = addKey; // a folder request's code over the key's bytes
    asAccessTest[0] = 0x2C;
    for (const Step& step : std::vector<Step>{
             {"added", Control(), addKey, kAdded, 1},
             {"deleted", Control(), kDelKey, Hex("00000000 03000000 000014"), 0},
             {"added again", Control(), addKey, kAdded, 1},
             {"all deleted", Control(), kDeleteAll, Hex("00000000 00000000"), 0},
             {"sent to a volume", Volume(), addKey, Hex("01000000 00000000"), 0},
             {"sent to a volume as an access test", Volume(), asAccessTest,
              Hex("57000000 00000000"), 0},
             {"without its number", Control(), noNumber, Hex("57000000 00000000"), 0},
         }) {
        send(step.sDevice, step.frame, step.reply);
        EXPECT_EQ(standin_test::CountInMemory(standin.Pid(), sKey), step.nCopies)
            << "after the key was " << step.pszWhat;
    }
}

bool IsUtf8(const std::string& sText) {
    for (std::size_t i = 0; i < sText.size();) {
        const auto b = static_cast<unsigned char>(sText[i]);
        const std::size_t nLength = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        if (b >= 0x80 && ((b >> 6) == 2 || b >= 0xF8 || i + nLength > sText.size())) {
            return false;
        }
        for (std::size_t n = 1; n < nLength; ++n) {
            if ((static_cast<unsigned char>(sText[i + n]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += nLength;
    }
    return true;
}

// A line longer than a pipe's atomic write is cut, and never inside a character: names
// of three-byte characters behind one, two and three bytes of lead-in put the cut at
// every position within a character.
TEST_F(Hardening, ALongLineIsCutAtACharacterBoundary) {
    ASSERT_EQ(standin.Start(), "");
    AddKey();
    for (const char* pszLead : {"/", "/a", "/ab"}) {
        std::u16string name;
        for (const char c : std::string(pszLead)) {
            name += static_cast<char16_t>(c);
        }
        name += std::u16string(1500, u'\u20AC'); // the euro sign, three bytes in UTF-8
        RawClient client(Volume());
        client.Send(FolderFrame(kCoverCode, name));
        EXPECT_EQ(client.Receive(11), kCovered);
    }
    ASSERT_EQ(standin.Stop(), 0);
    const std::string sLog = standin.Log();
    EXPECT_EQ(CountOf(sLog, "\xE2\x82\xAC... (cut)\n"), 3u) << sLog;
    EXPECT_TRUE(IsUtf8(sLog));
    for (std::size_t nStart = 0; nStart < sLog.size();) {
        const std::size_t nEnd = sLog.find('\n', nStart) + 1;
        EXPECT_LE(nEnd - nStart, std::size_t{PIPE_BUF});
        nStart = nEnd;
    }
}

} // namespace
