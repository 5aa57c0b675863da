/*
 * Gives a test a scratch folder of its own, runs torbixd on it and runs kirvo against that torbixd
 * as a child process. The constructor makes the folders, Start launches the service, and Stop or
 * Kill ends it while leaving the folders, so a later Start finds the same state. Kirvo and
 * StartKirvo both go through Spawn, which passes input and output through files in the scratch
 * folder that WaitKirvo reads back. The free functions below the class build raw request frames,
 * read the progress answer and search a process's memory.
 */
#include "standin_fixture.h"

#include <gtest/gtest.h>

#include "hex.h"

#include <algorithm>
#include <string_view>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; Spawn copies the test's own environment from it.
extern char** environ;

namespace standin_test {
namespace {

namespace fs = std::filesystem;

// Spells a number as eight hex digits with the lowest byte first, as the frame headers need it:
// 89, which is 0x59, gives "59000000". The ninth char holds the terminating zero.
std::string Le32(std::uint32_t n) {
    char sz[9];
    std::snprintf(sz, sizeof sz, "%02X%02X%02X%02X", n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF,
                  n >> 24);
    return sz;
}

// A file that cannot be opened reads as an empty string, so a run that left no output file looks
// like one that printed nothing.
std::string ReadFile(const std::string& sPath) {
    std::ifstream file(sPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Reads nBytes, at most 8, with the lowest byte first: 10 27 gives 0x2710, or 10000. Reading past
// the end throws through at(), so callers check the size beforehand.
std::uint64_t Little(const std::vector<std::uint8_t>& bytes, std::size_t nAt, std::size_t nBytes) {
    std::uint64_t nValue = 0;
    for (std::size_t i = 0; i < nBytes; ++i) {
        nValue |= std::uint64_t{bytes.at(nAt + i)} << (8 * i);
    }
    return nValue;
}

} // namespace

StandinFixture::StandinFixture() {
    const char* pszBase = std::getenv("TMPDIR");
    std::string sTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
                            "/kirvo-e2e-XXXXXX";
    // mkdtemp replaces the six X in place, so afterwards sTemplate holds the name of the folder
    // made.
    m_sRoot = ::mkdtemp(sTemplate.data()) != nullptr ? sTemplate : "";
    m_sDevices = m_sRoot + "/devices";
    m_sState = m_sRoot + "/state";
    m_sWork = m_sRoot + "/work";
    // Only the device and work folders are made here; the state folder is merely named and passed
    // to torbixd.
    fs::create_directory(m_sDevices);
    fs::create_directory(m_sWork);
}

// The service is let go before its folders are removed. The error_code form of remove_all reports
// a filesystem error through its argument, where an exception leaving a destructor would end the
// test program.
StandinFixture::~StandinFixture() {
    m_service.reset();
    std::error_code error;
    fs::remove_all(m_sRoot, error);
}

std::string StandinFixture::Start(const std::vector<std::string>& extra,
                                  const std::vector<std::string>& prefix) {
    // With a prefix, its first word becomes the program and the rest its leading arguments,
    // followed by torbixd's path. So {"prlimit", "--nofile=64"} runs prlimit with --nofile=64,
    // TORBIXD_PATH and then torbixd's own options.
    std::vector<std::string> arguments(prefix.begin() + (prefix.empty() ? 0 : 1), prefix.end());
    if (!prefix.empty()) {
        arguments.push_back(TORBIXD_PATH);
    }
    arguments.insert(arguments.end(),
                     {"--device-dir", m_sDevices, "--state-dir", m_sState, "--volume", m_sWork});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // The scratch folder lies on the machine's own filesystem, where no test may mount a
    // view or write beside it: a test that names no back end and no volume of its own
    // gets records there.
    if (std::find(extra.begin(), extra.end(), "--backend") == extra.end() &&
        std::find(extra.begin(), extra.end(), "--volume") == extra.end()) {
        arguments.insert(arguments.end(), {"--backend", "records"});
    }
    auto started = kirvo_cli::Service::Start(
        prefix.empty() ? TORBIXD_PATH : prefix.front(), arguments, m_sRoot + "/ready",
        m_sLogPath.empty() ? m_sRoot + "/torbixd.log" : m_sLogPath);
    // Service::Start gives either a reason or a service. On a reason m_service is left as it was,
    // so after a failed first start Pid, Stop and Kill must not be called.
    if (auto* pWhy = std::get_if<std::string>(&started)) {
        return *pWhy;
    }
    m_service.emplace(std::move(std::get<kirvo_cli::Service>(started)));
    return {};
}

// Needs a started service. The optional is emptied afterwards, so another Stop, Kill or Pid is
// valid only after a new Start.
int StandinFixture::Stop() {
    const int nStatus = m_service->Stop();
    m_service.reset();
    return nStatus;
}

void StandinFixture::Kill() {
    m_service->Kill();
    m_service.reset();
}

// Reads the default log path, so output that LogTo sent elsewhere does not show here.
std::string StandinFixture::Log() const {
    return ReadFile(m_sRoot + "/torbixd.log");
}

// Takes the first entry whose name begins with "Volume{", in whatever order the directory lists
// them; empty when there is none.
std::string StandinFixture::VolumeDevice() const {
    for (const auto& entry : fs::directory_iterator(m_sDevices)) {
        const std::string sName = entry.path().filename().string();
        if (sName.rfind("Volume{", 0) == 0) {
            return sName;
        }
    }
    return {};
}

KirvoRun StandinFixture::Kirvo(const std::vector<std::string>& arguments, const std::string& sStdin,
                               const std::vector<std::string>& prefix) const {
    const pid_t nPid = Spawn(arguments, sStdin, prefix, -1);
    if (nPid < 0) {
        return {-1, "", "cannot start kirvo"};
    }
    return WaitKirvo(nPid);
}

// The input and output files have fixed names, so a kirvo started while another still runs
// overwrites that one's files. With nOutput given the output files are not touched, and WaitKirvo
// then returns whatever they held before.
pid_t StandinFixture::StartKirvo(const std::vector<std::string>& arguments,
                                 const std::string& sStdin, int nOutput) const {
    return Spawn(arguments, sStdin, {}, nOutput);
}

// Polls every 10 ms without blocking, so that the deadline can be checked between polls. waitpid
// gives 0 while the child runs and its pid once it has ended.
KirvoRun StandinFixture::WaitKirvo(pid_t nPid, int nSeconds) const {
    int nStatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    for (;;) {
        const pid_t nDone = ::waitpid(nPid, &nStatus, WNOHANG);
        if (nDone == nPid || (nDone < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(nPid, SIGKILL);
            // After SIGKILL a blocking wait collects the child, so no zombie stays behind and
            // nStatus records the signal.
            while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An exit with code 3 gives nExit 3 and nSignal 0; a kill at the deadline gives nExit -1 and
    // nSignal 9.
    return {WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1, ReadFile(m_sRoot + "/kirvo.out"),
            ReadFile(m_sRoot + "/kirvo.err"), WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0};
}

// Builds the command as prefix, kirvo, its library option and then the arguments. Returns the
// child's pid, or -1 when it could not be started.
pid_t StandinFixture::Spawn(const std::vector<std::string>& arguments, const std::string& sStdin,
                            const std::vector<std::string>& prefix, int nOutput) const {
    const std::string sIn = m_sRoot + "/kirvo.in";
    const std::string sOut = m_sRoot + "/kirvo.out";
    const std::string sErr = m_sRoot + "/kirvo.err";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the child opens it.
    std::ofstream(sIn, std::ios::binary) << sStdin;
    std::vector<std::string> argvText = prefix;
    argvText.push_back(KIRVO_PATH);
    // Named outright: under the sanitizers dlopen() does not see kirvo's run path.
    argvText.insert(argvText.end(), {"--library", KIRVO_LIBRARY_PATH});
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    // These pointers reach into argvText, so they are taken only once it is complete: adding a
    // string later could move the others and leave the pointers dangling. The same holds for envp
    // and environment.
    std::vector<char*> argv;
    for (std::string& sArg : argvText) {
        argv.push_back(sArg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment{"KIRVO_DEVICE_DIR=" + m_sDevices};
    for (char** ppEntry = environ; *ppEntry != nullptr; ++ppEntry) {
        // 17 is the length of "KIRVO_DEVICE_DIR=". An inherited entry is skipped so that the child
        // sees just the one naming this test's devices.
        if (std::strncmp(*ppEntry, "KIRVO_DEVICE_DIR=", 17) != 0) {
            environment.emplace_back(*ppEntry);
        }
    }
    std::vector<char*> envp;
    for (std::string& sEntry : environment) {
        envp.push_back(sEntry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, sIn.c_str(), O_RDONLY, 0);
    if (nOutput >= 0) {
        posix_spawn_file_actions_adddup2(&actions, nOutput, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, nOutput, STDERR_FILENO);
    } else {
        // Truncated at each start, so that what is read back belongs to this run alone.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sOut.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, sErr.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t nPid = 0;
    // Looks up a bare name such as setpriv in PATH, and returns the error number instead of
    // setting errno. With a prefix, success means only that the prefix program started.
    const int nSpawned =
        ::posix_spawnp(&nPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return nSpawned == 0 ? nPid : -1;
}

// Walks the regions listed in maps and reads each through mem, where the file offset is the
// address. The result is 0 also when mem cannot be opened or sBytes is empty.
std::size_t CountInMemory(pid_t nPid, const std::string& sBytes) {
    const std::string sProc = "/proc/" + std::to_string(nPid);
    std::ifstream maps(sProc + "/maps");
    const int nMemory = ::open((sProc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t nCount = 0;
    std::string sLine;
    while (nMemory >= 0 && std::getline(maps, sLine)) {
        unsigned long nStart = 0;
        unsigned long nEnd = 0;
        char szModes[5] = {};
        // Skips lines that do not parse, regions without read permission and the kernel's own vvar
        // and vsyscall mappings.
        if (std::sscanf(sLine.c_str(), "%lx-%lx %4s", &nStart, &nEnd, szModes) != 3 ||
            szModes[0] != 'r' || sLine.find("[vvar") != std::string::npos ||
            sLine.find("[vsyscall]") != std::string::npos) {
            continue;
        }
        // Regions over 4 GiB are a sanitizer's shadow and reserve, not memory a key is
        // copied into; the rest is read a chunk at a time, the chunks overlapping by the bytes
        // sought less one so that no copy is missed at a seam.
        constexpr unsigned long kLargest = 1ul << 32;
        if (nEnd - nStart > kLargest || sBytes.empty()) {
            continue;
        }
        constexpr std::size_t kChunk = 1 << 20;
        // For 32 bytes sought the buffer holds 1048576 + 31 while the step stays 1048576, so a
        // copy beginning on the last byte of a step still fits whole.
        std::string sChunk(kChunk + sBytes.size() - 1, '\0');
        for (unsigned long nAt = nStart; nAt < nEnd; nAt += kChunk) {
            const std::size_t nWant = std::min<unsigned long>(sChunk.size(), nEnd - nAt);
            const ssize_t nRead = ::pread(nMemory, sChunk.data(), nWant, static_cast<off_t>(nAt));
            // A failed read gives up the rest of this region only; the next line of maps is still
            // tried.
            if (nRead <= 0) {
                break;
            }
            const std::string_view svRead(sChunk.data(), static_cast<std::size_t>(nRead));
            // A copy that starts in the overlap is counted with the next chunk.
            const std::size_t nOwn = std::min<std::size_t>(svRead.size(), kChunk);
            // Moving on by one byte counts overlapping copies too: "aa" occurs three times in
            // "aaaa".
            for (std::size_t n = svRead.find(sBytes); n != std::string_view::npos && n < nOwn;
                 n = svRead.find(sBytes, n + 1)) {
                ++nCount;
            }
        }
    }
    if (nMemory >= 0) {
        ::close(nMemory);
    }
    return nCount;
}

// The input is the key's hash, the key's length in two bytes with the low one first, 0x11 and the
// key itself. A 32-byte key has the length 20 00; the two bytes hold lengths up to 65535.
std::vector<std::uint8_t> AddKeyFrame(const std::string& sKey) {
    std::vector<std::uint8_t> input = Hex(kKeyHash1);
    input.insert(input.end(), {static_cast<std::uint8_t>(sKey.size()),
                               static_cast<std::uint8_t>(sKey.size() >> 8), 0x11});
    input.insert(input.end(), sKey.begin(), sKey.end());
    std::vector<std::uint8_t> frame;
    // The header is three numbers, lowest byte first: the request code, the input's length and the
    // room for an answer. The code goes out as 10 C0 00 83.
    for (const std::uint32_t nValue :
         {0x8300C010u, static_cast<std::uint32_t>(input.size()), 200u}) {
        for (int i = 0; i < 4; ++i) {
            frame.push_back(static_cast<std::uint8_t>(nValue >> (8 * i)));
        }
    }
    frame.insert(frame.end(), input.begin(), input.end());
    return frame;
}

std::vector<std::uint8_t> FolderFrame(const char* pszCode, const std::string& sFolder) {
    // Compared as text; every code other than kCover gets the second form of the middle field.
    const bool bCover = std::string(pszCode) == kCover;
    std::string sInput =
        "24 00 16 00000000" + kZeros28 + "FF000000 24 00 17" +
        (bCover ? "01000000" + kZeros28 + "FE000000" : "00000000" + kZeros28 + "FF000000") +
        "24 00 18 00000000" + kZeros28 + "FF000000 00 00 19";
    char szLength[16];
    // The length counts bytes, two for each character, since the path goes out as UTF-16 with the
    // low byte first: "/a" gives 04 00 15 and then 2F 00 61 00.
    std::snprintf(szLength, sizeof szLength, "%02X%02X15",
                  static_cast<unsigned>(2 * sFolder.size()) & 0xFF,
                  static_cast<unsigned>(2 * sFolder.size()) >> 8);
    sInput += szLength;
    for (const char c : sFolder) {
        char szUnit[8];
        std::snprintf(szUnit, sizeof szUnit, "%02X00", static_cast<unsigned char>(c));
        sInput += szUnit;
    }
    // Counted after conversion because the text holds spaces, so half its length would be too
    // many.
    const std::size_t nInput = Hex(sInput).size();
    return Hex(std::string(pszCode) + Le32(static_cast<std::uint32_t>(nInput)) + "00100000" +
               sInput);
}

std::optional<Figures> AskProgress(const StandinFixture& standin) {
    RawClient client(standin.Devices() + "/TORBIX");
    // IOCTL_CONVERSION_PROGRESS, no input, 4096 bytes of room.
    client.Send({0x80, 0xC0, 0x00, 0x83, 0, 0, 0, 0, 0x00, 0x10, 0, 0});
    // No figures come back when the answer is cut short, its first number is not 0, or the number
    // at offset 8 is 0.
    const std::vector<std::uint8_t> head = client.Receive(8 + 4);
    if (head.size() < 12 || Little(head, 0, 4) != 0 || Little(head, 8, 4) == 0) {
        return std::nullopt;
    }
    // The fixed part is 36 bytes: the phase at 1, the path's length at 2, and four 8-byte figures
    // at 4, 12, 20 and 28. The path follows it.
    const std::vector<std::uint8_t> record = client.Receive(36);
    if (record.size() < 36) {
        return std::nullopt;
    }
    const std::vector<std::uint8_t> path = client.Receive(Little(record, 2, 2));
    return Figures{Little(record, 4, 8),
                   Little(record, 12, 8),
                   Little(record, 20, 8),
                   Little(record, 28, 8),
                   std::string(path.begin(), path.end()),
                   static_cast<int>(record.at(1))};
}

// ASSERT_EQ leaves this function only; the calling test goes on unless it checks for a fatal
// failure itself.
void KirvoSession::Run(const std::vector<std::string>& arguments, const std::string& sStdin) const {
    const KirvoRun run = Kirvo(arguments, sStdin);
    ASSERT_EQ(run.nExit, 0) << run.sOut << run.sErr << standin.Log();
}

// Picks the number out of the JSON text without parsing it. The 9 skips "result": with its quotes
// and colon, and stoi stops at the first character that is no digit, so "result":2} gives 2.
int KirvoSession::Status(const std::string& sBelow) const {
    const std::string sOut = Kirvo({"--json", "status", Path(sBelow)}).sOut;
    const std::size_t nAt = sOut.find("\"result\":");
    return nAt == std::string::npos ? -1 : std::stoi(sOut.substr(nAt + 9));
}

} // namespace standin_test
