// Covering and uncovering folders that hold files through kirvo and torbixd, on a
// loop-mounted ext4 volume with encryption, and kirvo interrupted in the middle.
#include "ext4_volume.h"
#include "mount_sandbox.h"
#include "standin_fixture.h"
#include "tree_manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/fscrypt.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

// Runs kirvo and torbixd as real processes and judges each conversion by comparing a text manifest
// of the folder, its encryption state, the command's answer and the daemon's log before and after.
// ConversionEndToEnd owns the volume and the fixture, and before a test it fills a small folder,
// starts the daemon on the volume and adds a key. Tests that look into a running conversion put
// kirvo on a second thread or process, while the test's own thread asks for progress on a raw
// socket, kills the daemon or sends a signal. ExpectNothingLeft then looks for a leftover copy or
// journal, which a correct folder alone would not reveal.
KIRVO_USE_MOUNT_SANDBOX();

namespace {

using kirvo::test::Ext4Volume;
using kirvo::test::IsEncrypted;
using kirvo::test::Names;
using kirvo::test::TreeManifest;
using standin_test::AskProgress;
using standin_test::Figures;
using standin_test::RawClient;
using standin_test::StandinFixture;

// Written into note.txt and later searched for in the raw volume image, so it has to be text that
// nothing else puts on the disk.
const std::string kMarker = "KIRVO-E2E-PLAINTEXT-3f9a71c0";

// Creates the file or truncates an existing one. The stream is a temporary, so the data is handed
// over and the file closed when the statement ends, before the caller's next step.
void WriteFile(const std::string& sPath, const std::string& sText) {
    std::ofstream(sPath, std::ios::binary) << sText;
}

// The tree as a user sees it: the cover's user blob, an attribute torbixd keeps on the
// covered folder, is left out.
std::string Manifest(const std::string& sFolder) {
    std::string text = TreeManifest(sFolder);
    const std::string sBlob = " x:trusted.torbixd.user_blob=";
    // Cuts from the blank before the attribute up to the line feed but not the line feed itself,
    // so the entry keeps its line and equals the one taken before the cover. Only the first
    // occurrence goes.
    if (const std::size_t nAt = text.find(sBlob); nAt != std::string::npos) {
        text.erase(nAt, text.find('\n', nAt) - nAt);
    }
    return text;
}

// The "result" of kirvo --json status.
std::string Status(const StandinFixture& standin, const std::string& sFolder) {
    const std::string sOut = standin.Kirvo({"--json", "status", sFolder}).sOut;
    // The searched text is 9 characters long, so one character is taken at nAt + 9: the digit
    // itself. Without a result the whole output is returned, and a failed comparison then prints
    // what kirvo said.
    const std::size_t nAt = sOut.find("\"result\":");
    return nAt == std::string::npos ? sOut : sOut.substr(nAt + 9, 1);
}

class ConversionEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        KIRVO_REQUIRE_EXT4(m_volume);
        m_sFolder = m_volume.Dir() + "/docs";
        std::filesystem::create_directories(m_sFolder + "/sub");
        // These entries fix the totals the tests expect. The folder, note.txt, sub and the three
        // names in sub make 6 entries; the bytes are 29 for the marker with its line feed plus 12
        // for the other file, 41 in all, as the second name of note.txt adds no bytes.
        WriteFile(m_sFolder + "/note.txt", kMarker + "\n");
        WriteFile(m_sFolder + "/sub/other.txt", "other words\n");
        std::filesystem::create_symlink("/etc/hostname", m_sFolder + "/sub/outside");
        std::filesystem::create_hard_link(m_sFolder + "/note.txt", m_sFolder + "/sub/same");
        ASSERT_EQ(m_standin.Start({"--volume", m_volume.Dir()}), "");
        ASSERT_EQ(m_standin.Kirvo({"add-key", "--replace"}, "a key for the folder\n").nExit, 0);
    }

    // Adds nFiles entries and nFiles * nBytes bytes to the totals. Each file repeats one letter,
    // and files 26 apart have the same content, so those differ by name only.
    void AddFiles(int nFiles, std::size_t nBytes) {
        for (int i = 0; i < nFiles; ++i) {
            WriteFile(m_sFolder + "/sub/file-" + std::to_string(i),
                      std::string(nBytes, static_cast<char>('a' + i % 26)));
        }
    }

    // Nothing but the folder on the volume, and no journal in the state directory.
    void ExpectNothingLeft() {
        EXPECT_EQ(Names(m_volume.Dir()), (std::set<std::string>{"docs", "lost+found"}));
        // Other files of the daemon may be in the state directory while it runs, so just the names
        // that mark a journal count as leftovers.
        for (const std::string& sName : Names(m_standin.State())) {
            EXPECT_EQ(sName.find(".conversion"), std::string::npos) << sName;
        }
    }

    // Room is needed for two copies of the largest tree, as the old one stays until after the
    // swap: 40 files of 16 MiB take 640 MiB twice. The fixture is declared after the volume and
    // therefore destroyed before it.
    Ext4Volume m_volume{1536};
    StandinFixture m_standin;
    std::string m_sFolder;
};

TEST_F(ConversionEndToEnd, CoverAndUncoverAFolderThatHoldsFiles) {
    const std::string sBefore = Manifest(m_sFolder);
    const auto cover = m_standin.Kirvo({"cover", m_sFolder});
    ASSERT_EQ(cover.nExit, 0) << cover.sErr << m_standin.Log();
    // Off a terminal nothing but the answer.
    EXPECT_EQ(cover.sOut, m_sFolder + ": covered\n");
    EXPECT_EQ(cover.sErr, "");
    EXPECT_TRUE(IsEncrypted(m_sFolder));
    EXPECT_EQ(Status(m_standin, m_sFolder), "0");
    EXPECT_EQ(Manifest(m_sFolder), sBefore);
    EXPECT_FALSE(m_volume.ImageContains(kMarker));
    ExpectNothingLeft();
    EXPECT_NE(m_standin.Log().find(
                  ": /docs: covered with key 1, 6 entries and 41 bytes converted in place"),
              std::string::npos)
        << m_standin.Log();

    const auto uncover = m_standin.Kirvo({"uncover", m_sFolder});
    ASSERT_EQ(uncover.nExit, 0) << uncover.sErr << m_standin.Log();
    EXPECT_FALSE(IsEncrypted(m_sFolder));
    EXPECT_EQ(Status(m_standin, m_sFolder), "2");
    // "encrypted" is the folder's, not what the volume could do: no cipher either.
    const std::string sUncovered = m_standin.Kirvo({"--json", "status", m_sFolder}).sOut;
    EXPECT_NE(sUncovered.find(R"("backend":"fscrypt","encrypted":false,"exit":4})"),
              std::string::npos)
        << sUncovered;
    EXPECT_EQ(Manifest(m_sFolder), sBefore);
    ExpectNothingLeft();
}

TEST_F(ConversionEndToEnd, TheJsonResultCarriesTheTotals) {
    const auto cover = m_standin.Kirvo({"--json", "cover", m_sFolder});
    // The raw string with the policy needs the delimiter j, because its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string there.
    EXPECT_EQ(
        cover.sOut,
        R"({"command":"cover","call":"CoverFolder","path":")" + m_sFolder +
            R"(","result":1,"answer":"covered","entries":6,"bytes":41)"
            R"j(,"backend":"fscrypt","encrypted":true,"cipher":"AES-256-XTS for contents, AES-256-CTS for names (a v2 policy)","exit":0})j"
            "\n");
    // An empty folder is covered at once: nothing is converted, no totals.
    std::filesystem::create_directory(m_volume.Dir() + "/empty");
    const auto empty = m_standin.Kirvo({"--json", "cover", m_volume.Dir() + "/empty"});
    EXPECT_EQ(
        empty.sOut,
        R"({"command":"cover","call":"CoverFolder","path":")" + m_volume.Dir() +
            R"(/empty","result":1,"answer":"covered")"
            R"j(,"backend":"fscrypt","encrypted":true,"cipher":"AES-256-XTS for contents, AES-256-CTS for names (a v2 policy)","exit":0})j"
            "\n");
}

TEST_F(ConversionEndToEnd, TheProgressQueryAnswersWithGrowingFigures) {
    AddFiles(40, 4 << 20);
    std::atomic<bool> bDone{false};
    std::thread client([&] {
        m_standin.Kirvo({"cover", m_sFolder});
        bDone = true;
    });
    std::vector<Figures> seen;
    // Polls that fall before the conversion begins or after it ends give nothing and are not
    // recorded. The flag is atomic because the other thread sets it.
    while (!bDone) {
        if (auto figures = AskProgress(m_standin)) {
            seen.push_back(*figures);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.join();
    ASSERT_GE(seen.size(), 3u) << "too few answers while the conversion ran";
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // Equal neighbours are allowed, since two polls 20 ms apart may see the same figures; that
        // the bytes grow at all is checked between the first and the last answer.
        EXPECT_GE(seen[i].nBytesDone, seen[i - 1].nBytesDone);
        EXPECT_GE(seen[i].nEntriesDone, seen[i - 1].nEntriesDone);
    }
    EXPECT_LT(seen.front().nBytesDone, seen.back().nBytesDone);
    // Taken from the last answer, because an early one may come while the tree is still being
    // measured. 40 files of 4194304 bytes and the 41 from SetUp make 167772201.
    EXPECT_EQ(seen.back().nBytesTotal, 40u * (4 << 20) + 41);
    EXPECT_EQ(seen.back().nEntriesTotal, 46u);
    EXPECT_EQ(seen.back().sPath, m_sFolder);
}

TEST_F(ConversionEndToEnd, AFileHeldOpenForWritingIsNamedInTheLogAndNothingChanges) {
    // The control byte in the name shows how the log escapes it: the byte 0x01 has to appear there
    // as the four characters \x01, so a file name cannot put raw control bytes into the log.
    const std::string sHeld = m_sFolder + "/sub/held\x01.txt";
    WriteFile(sHeld, "held open\n");
    const std::string sBefore = Manifest(m_sFolder);
    // O_CLOEXEC keeps the descriptor out of the kirvo process, so the close below really ends the
    // last writer and the second cover can succeed.
    const int nWriter = open(sHeld.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(nWriter, 0);
    const auto refused = m_standin.Kirvo({"cover", m_sFolder});
    close(nWriter);
    EXPECT_EQ(refused.nExit, 1) << refused.sErr;
    EXPECT_NE(m_standin.Log().find(": /docs: cover refused: open for writing while the folder "
                                   "is converted: sub/held\\x01.txt\n"),
              std::string::npos)
        << m_standin.Log();
    EXPECT_FALSE(IsEncrypted(m_sFolder));
    EXPECT_EQ(Manifest(m_sFolder), sBefore);
    ExpectNothingLeft();

    const auto cover = m_standin.Kirvo({"cover", m_sFolder});
    ASSERT_EQ(cover.nExit, 0) << cover.sErr << m_standin.Log();
    EXPECT_TRUE(IsEncrypted(m_sFolder));
    EXPECT_EQ(Manifest(m_sFolder), sBefore);
    ExpectNothingLeft();
}

// The kernel tells a lease holder with SIGIO that another process wants the file, and the default
// action of SIGIO ends the process. SO_PEERCRED supplies the daemon's process id, and its status
// file shows which signals it ignores.
TEST_F(ConversionEndToEnd, TorbixdIgnoresTheSignalOfABrokenLease) {
    RawClient client(m_standin.Devices() + "/TORBIX");
    ucred peer{};
    socklen_t nLength = sizeof peer;
    ASSERT_EQ(getsockopt(client.Socket(), SOL_SOCKET, SO_PEERCRED, &peer, &nLength), 0);
    std::ifstream status("/proc/" + std::to_string(peer.pid) + "/status");
    std::string sLine;
    while (std::getline(status, sLine) && sLine.rfind("SigIgn:", 0) != 0) {
    }
    ASSERT_EQ(sLine.rfind("SigIgn:", 0), 0u) << "no SigIgn line for torbixd";
    const unsigned long long nIgnored = std::stoull(sLine.substr(7), nullptr, 16);
    // The mask is hexadecimal with signal n at bit n - 1. Where SIGIO is 29 that is bit 28, the
    // value 0x10000000.
    EXPECT_TRUE(nIgnored & (1ull << (SIGIO - 1))) << sLine;
}

TEST_F(ConversionEndToEnd, OtherClientsAreServedWhileAFolderIsConverted) {
    AddFiles(40, 4 << 20);
    std::atomic<bool> bDone{false};
    int nCoverExit = -1;
    std::thread client([&] {
        nCoverExit = m_standin.Kirvo({"cover", m_sFolder}).nExit;
        bDone = true;
    });
    while (m_standin.Log().find("cover begun") == std::string::npos && !bDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Answered at once, as the folder was before the swap; a second command is refused;
    // kirvo's status says what both mean: being converted, with an exit status of its own.
    const std::string sStatus = Status(m_standin, m_sFolder);
    const std::string sInside = Status(m_standin, m_sFolder + "/sub");
    const int nSecond = m_standin.Kirvo({"uncover", m_sFolder}).nExit;
    const auto said = m_standin.Kirvo({"status", m_sFolder});
    const auto inside = m_standin.Kirvo({"--json", "status", m_sFolder + "/sub"});
    const int nRootExit = m_standin.Kirvo({"status", m_volume.Dir()}).nExit;
    const bool bAnsweredWhileRunning = !bDone;
    client.join();
    ASSERT_TRUE(bAnsweredWhileRunning) << "the conversion ended before the questions";
    EXPECT_EQ(sStatus, "2");
    EXPECT_EQ(sInside, "2");
    EXPECT_EQ(nSecond, 1);
    EXPECT_EQ(said.nExit, 5);
    EXPECT_EQ(said.sOut, m_sFolder + ": being converted\n");
    EXPECT_EQ(nRootExit, 4) << "a folder around the one converted keeps its own answer";
    EXPECT_EQ(inside.sOut,
              R"({"command":"status","call":"AccessTest","path":")" + m_sFolder +
                  R"(/sub","result":2,"answer":"being converted","covered":null,"key_loaded":null,)"
                  R"("converting":"cover","backend":"fscrypt","encrypted":false,"exit":5})"
                  "\n");
    EXPECT_NE(m_standin.Log().find(": /docs: uncover refused: the folder, or one in or around it, "
                                   "is being converted"),
              std::string::npos)
        << m_standin.Log();
    EXPECT_EQ(nCoverExit, 0);
    EXPECT_EQ(Status(m_standin, m_sFolder), "0");
    ExpectNothingLeft();
}

// Waits, at most a minute, until the log holds sText.
bool AwaitLog(const StandinFixture& standin, const std::string& sText) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The log is searched before the clock is looked at, so a text that arrives just at the
    // deadline is still found.
    while (standin.Log().find(sText) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// SIGINT to kirvo while torbixd copies: the hang-up cancels the conversion and the
// folder stays as it was; while it removes the old tree, after the swap: it completes.
// Either way kirvo says which before it ends by the signal.
TEST_F(ConversionEndToEnd, AnInterruptedCoverSaysWhetherItIsUndoneOrCompletes) {
    AddFiles(40, 4 << 20);
    const std::string sBefore = Manifest(m_sFolder);
    struct Case {
        int nPhase; // the signal goes once the progress query names it
        int nSignal;
        std::string sSaid;
        std::string sLogged;
        bool bEncrypted;
    };
    // The order matters: the first case ends with the folder uncovered, which is what the cover in
    // the second case starts from.
    const Case cases[] = {
        {1, SIGINT,
         "kirvo: SIGINT before the swap: the conversion of " + m_sFolder +
             " is cancelled, and torbixd puts the folder back as it was\n",
         ": /docs: cover refused: its client hung up before the swap; undone\n", false},
        {4, SIGTERM,
         "kirvo: SIGTERM after the swap: torbixd completes the conversion of " + m_sFolder + "\n",
         ": /docs: covered with key 1, 46 entries", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nPhase);
        const pid_t nPid = m_standin.StartKirvo({"cover", m_sFolder});
        ASSERT_GT(nPid, 0);
        std::optional<Figures> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // Asks again without a pause, because a phase may be short and a sleep could step over it.
        // The deadline ends the loop if the phase is never seen.
        while (!(seen && seen->nPhase == c.nPhase) && std::chrono::steady_clock::now() < deadline) {
            seen = AskProgress(m_standin);
        }
        ASSERT_TRUE(seen && seen->nPhase == c.nPhase) << m_standin.Log();
        ::kill(nPid, c.nSignal);
        const auto run = m_standin.WaitKirvo(nPid, 60);
        EXPECT_EQ(run.nSignal, c.nSignal);
        EXPECT_EQ(run.sErr, c.sSaid);
        EXPECT_EQ(run.sOut, "");
        // kirvo ends before torbixd has finished undoing or removing, so the folder and the
        // leftovers are looked at only once the daemon has logged the outcome.
        ASSERT_TRUE(AwaitLog(m_standin, c.sLogged)) << m_standin.Log();
        EXPECT_EQ(IsEncrypted(m_sFolder), c.bEncrypted);
        EXPECT_EQ(Manifest(m_sFolder), sBefore);
        ExpectNothingLeft();
    }
}

// kirvo on a terminal of 40 columns, widened to 70 once its line is drawn: every line
// fits the width it was drawn for and names its phase, and one summary line is left,
// the progress line cleared before it.
TEST_F(ConversionEndToEnd, TheProgressLineFitsTheTerminalAndFollowsItsWidth) {
    // Enough that the copy, with workers side by side, outlasts a few of kirvo's looks at
    // the progress, four times a second.
    AddFiles(40, 16 << 20);
    std::vector<std::string> argvText{KIRVO_PATH, "--library", KIRVO_LIBRARY_PATH, "cover",
                                      m_sFolder};
    // execve wants writable pointers and a null at the end. They point into the strings above,
    // which must not be changed or moved until the child has been started.
    std::vector<char*> argv;
    for (std::string& sArg : argvText) {
        argv.push_back(sArg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment{"KIRVO_DEVICE_DIR=" + m_standin.Devices(), "TERM=dumb"};
    std::vector<char*> envp;
    for (std::string& sEntry : environment) {
        envp.push_back(sEntry.data());
    }
    envp.push_back(nullptr);
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 24;
    int nTerminal = -1;
    const pid_t nPid = forkpty(&nTerminal, nullptr, nullptr, &size);
    ASSERT_GE(nPid, 0);
    if (nPid == 0) {
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit leaves the child without running the test program's
        // exit handlers a second time.
        _exit(127);
    }
    std::string sOutput;
    std::size_t nWidened = std::string::npos;
    char buffer[4096];
    for (;;) {
        const ssize_t nGot = read(nTerminal, buffer, sizeof buffer);
        if (nGot <= 0) {
            break; // EIO once kirvo has gone
        }
        sOutput.append(buffer, static_cast<std::size_t>(nGot));
        // The first carriage return shows that the progress line has been drawn. nWidened keeps
        // how much output was read by then, which later tells apart the lines drawn for 40
        // columns.
        if (nWidened == std::string::npos && sOutput.find('\r') != std::string::npos) {
            size.ws_col = 70;
            ASSERT_EQ(ioctl(nTerminal, TIOCSWINSZ, &size), 0);
            nWidened = sOutput.size();
        }
    }
    close(nTerminal);
    int nStatus = 0;
    ASSERT_EQ(waitpid(nPid, &nStatus, 0), nPid);
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << sOutput;

    // The pieces between carriage returns and line feeds, with the erasures taken out.
    std::vector<std::pair<std::size_t, std::string>> pieces;
    std::string sPiece;
    for (std::size_t i = 0; i < sOutput.size(); ++i) {
        if (sOutput[i] == '\r' || sOutput[i] == '\n') {
            if (!sPiece.empty()) {
                pieces.emplace_back(i, sPiece);
            }
            sPiece.clear();
        } else if (sOutput.compare(i, 3, "\033[K") == 0) {
            // The erasure is three bytes long: two are skipped here and the third by the loop's
            // own step.
            i += 2;
        } else {
            sPiece += sOutput[i];
        }
    }
    std::set<std::string> phases;
    bool bWider = false;
    for (const auto& [nEnd, sText] : pieces) {
        // One column stays free, hence 39 of 40 and 69 of 70. With nWidened at 120, a piece ending
        // at 118 must fit 39 characters, while one ending at 150 may have 69.
        EXPECT_LE(sText.size(), nEnd <= nWidened ? 39u : 69u) << sText;
        bWider = bWider || sText.size() > 39;
        for (const char* pszPhase : {"measuring", "copying", "flushing", "swapping", "removing"}) {
            if (sText.find(pszPhase) != std::string::npos) {
                phases.insert(pszPhase);
            }
        }
    }
    EXPECT_TRUE(bWider) << "the line did not follow the terminal's new width";
    // Which phases are drawn depends on how fast the volume copies; one is always named.
    EXPECT_FALSE(phases.empty()) << sOutput;
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces.back().second, m_sFolder + ": covered");
    const std::string& sSummary = pieces[pieces.size() - 2].second;
    // The comparison stops after the minutes, so the seconds are left open; the 41 bytes beyond
    // 640 MiB vanish in the rounding.
    EXPECT_EQ(sSummary.rfind("kirvo: converted 46 entries, 640.0 MiB in 0:", 0), 0u) << sSummary;
    // The progress line is erased before the summary takes its place.
    EXPECT_NE(sOutput.find("\r\033[K" + sSummary), std::string::npos) << sOutput;
}

} // namespace
