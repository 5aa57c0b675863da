// Keys bound with the real Clevis: three Tang servers (tangd behind socat on 127.0.0.1,
// each with keys of its own) and a software TPM, with the folders they open on fscrypt's
// ext4 and on a gocryptfs volume, served by torbixd and driven through kirvo.
#include "encrypted_volume.h"
#include "encrypting_volume.h"
#include "mount_sandbox.h"
#include "standin_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

KIRVO_USE_MOUNT_SANDBOX();

namespace {

namespace fs = std::filesystem;
using standin_test::EncryptingVolume;
using standin_test::Engine;
using standin_test::KirvoRun;
using standin_test::KirvoSession;
using standin_test::StandinFixture;

constexpr const char* kKey = "bound key 7c41e09b, long enough that the allocator's own words "
                             "written over a freed buffer's start leave its end: 5f0d2a";
// The part of the key a copy left behind in freed memory still shows.
constexpr const char* kKeyEnd = "leave its end: 5f0d2a";

// Why this machine cannot run the tests: the first program missing, with its package.
std::string MissingProgram(bool bTpm) {
    const std::vector<std::pair<const char*, const char*>> needed = {
        {"/usr/bin/clevis", "clevis"},
        {"/usr/libexec/tangd", "tang"},
        {"/usr/libexec/tangd-keygen", "tang"},
        {"/usr/bin/socat", "socat"},
        {"/usr/bin/curl", "curl"}};
    for (const auto& [pszProgram, pszPackage] : needed) {
        if (::access(pszProgram, X_OK) != 0) {
            return std::string("needs ") + pszProgram + " (Debian package " + pszPackage + ")";
        }
    }
    if (bTpm) {
        for (const auto& [pszProgram, pszPackage] :
             {std::pair{"/usr/bin/swtpm", "swtpm"},
              std::pair{"/usr/bin/swtpm_setup", "swtpm-tools"},
              std::pair{"/usr/bin/clevis-encrypt-tpm2", "clevis-tpm2"}}) {
            if (::access(pszProgram, X_OK) != 0) {
                return std::string("needs ") + pszProgram + " (Debian package " + pszPackage + ")";
            }
        }
    }
    return {};
}

// A port on 127.0.0.1 that no one listens on as it is asked.
int FreePort() {
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof address;
    ::bind(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(nSocket, reinterpret_cast<sockaddr*>(&address), &nSize);
    ::close(nSocket);
    return ntohs(address.sin_port);
}

bool Listening(int nPort) {
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(nPort));
    const bool bUp = ::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(nSocket);
    return bUp;
}

// A program run in the background, its output to a file; killed when it goes.
class Background {
public:
    Background(const std::vector<std::string>& arguments, const std::string& sLog) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sLog.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& sArgument : arguments) {
            argv.push_back(const_cast<char*>(sArgument.c_str()));
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&m_nPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_nPid = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() { Stop(); }
    // Until it ends by itself: its exit status, -1 when it did not exit.
    int Wait() {
        int nStatus = 0;
        if (m_nPid <= 0 || ::waitpid(m_nPid, &nStatus, 0) != m_nPid) {
            return -1;
        }
        m_nPid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }
    void Stop() {
        if (m_nPid > 0) {
            ::kill(m_nPid, SIGTERM);
            ::waitpid(m_nPid, nullptr, 0);
            m_nPid = -1;
        }
    }

private:
    pid_t m_nPid = -1;
};

bool WaitUntilListening(int nPort) {
    for (int n = 0; n < 100 && !Listening(nPort); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Listening(nPort);
}

// tangd behind socat, as Tang is served without systemd's socket activation.
class TangServer {
public:
    TangServer(const std::string& sDir) : m_sDir(sDir), m_nPort(FreePort()) {
        fs::create_directories(sDir + "/db");
        Background({"/usr/libexec/tangd-keygen", sDir + "/db"}, sDir + "/log").Wait();
        Start();
    }
    void Start() {
        m_socat = std::make_unique<Background>(
            std::vector<std::string>{"/usr/bin/socat",
                                     "TCP-LISTEN:" + std::to_string(m_nPort) +
                                         ",bind=127.0.0.1,reuseaddr,fork",
                                     "EXEC:/usr/libexec/tangd " + m_sDir + "/db"},
            m_sDir + "/log");
        m_bUp = WaitUntilListening(m_nPort);
    }
    void Stop() { m_socat.reset(); }
    bool Up() const { return m_bUp; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
    // Its advertisement, as an administrator fetches it over a channel they trust.
    std::string Advertisement() const {
        const std::string sFile = m_sDir + "/adv.jws";
        Background({"/usr/bin/curl", "-sf", "-o", sFile, Url() + "/adv"}, m_sDir + "/log").Wait();
        return sFile;
    }

private:
    std::string m_sDir;
    int m_nPort;
    bool m_bUp = false;
    std::unique_ptr<Background> m_socat;
};

// Every process's command line and environment, looked at over and over while it lives:
// how often the key was seen in one.
class ArgumentWatch {
public:
    explicit ArgumentWatch(std::string sKey)
        : m_sKey(std::move(sKey)), m_thread([this] { Watch(); }) {}
    ~ArgumentWatch() { Finish(); }
    int Finish() {
        m_bDone = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_nSeen;
    }
    int Looks() const { return m_nLooks; }

private:
    void Watch() {
        while (!m_bDone) {
            DIR* pProc = ::opendir("/proc");
            while (const dirent* pEntry = pProc != nullptr ? ::readdir(pProc) : nullptr) {
                if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') {
                    continue;
                }
                for (const char* pszWhat : {"cmdline", "environ"}) {
                    // Read by descriptor: a process that ends meanwhile is an error of
                    // read(2), not an exception.
                    const std::string sPath =
                        std::string("/proc/") + pEntry->d_name + "/" + pszWhat;
                    const int nFile = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
                    std::string sText;
                    char chunk[4096];
                    ssize_t nRead;
                    while (nFile >= 0 && (nRead = ::read(nFile, chunk, sizeof chunk)) > 0) {
                        sText.append(chunk, static_cast<std::size_t>(nRead));
                    }
                    if (nFile >= 0) {
                        ::close(nFile);
                    }
                    m_nSeen += sText.find(m_sKey) != std::string::npos ? 1 : 0;
                }
            }
            if (pProc != nullptr) {
                ::closedir(pProc);
            }
            ++m_nLooks;
        }
    }
    std::string m_sKey;
    std::atomic<bool> m_bDone{false};
    std::atomic<int> m_nSeen{0};
    std::atomic<int> m_nLooks{0};
    std::thread m_thread;
};

// The bindings directory of one test, which kirvo finds through KIRVO_BINDINGS_DIR.
class BindingsDir {
public:
    explicit BindingsDir(const std::string& sDir) : m_sDir(sDir) {
        ::setenv("KIRVO_BINDINGS_DIR", sDir.c_str(), 1);
    }
    ~BindingsDir() { ::unsetenv("KIRVO_BINDINGS_DIR"); }
    std::string Path(const std::string& sName) const { return m_sDir + "/" + sName; }

private:
    std::string m_sDir;
};

// Folders on a volume that encrypts, and the pins that open their key.
class Clevis : public testing::TestWithParam<Engine>, public KirvoSession {
protected:
    using KirvoSession::Run; // not the test's own
    void SetUp() override {
        KIRVO_REQUIRE_MOUNT_SANDBOX();
        if (const std::string sMissing = MissingProgram(false); !sMissing.empty()) {
            GTEST_SKIP() << sMissing;
        }
        std::string sWhyNot;
        volume =
            EncryptingVolume::Make(GetParam(), standin.Work(), standin.Root() + "/image", sWhyNot);
        if (!volume) {
            GTEST_SKIP() << sWhyNot;
        }
        ASSERT_EQ(standin.Start({"--backend", GetParam().pszBackend}), "");
        bindings = std::make_unique<BindingsDir>(standin.Root() + "/bindings");
        fs::create_directories(Path("a"));
        Run({"add-key"}, kKey);
        Run({"cover", Path("a")});
        std::ofstream(Path("a/note.txt")) << "the words in a";
    }
    void TearDown() override {
        volume.reset();
        bindings.reset();
    }

    // 0 covered and open, 1 locked.
    int Status() {
        const std::string sOut = Kirvo({"--json", "status", Path("a")}).sOut;
        const std::size_t nAt = sOut.find("\"result\":");
        return nAt == std::string::npos ? -1 : std::stoi(sOut.substr(nAt + 9));
    }
    std::string Note() {
        int nError = 0;
        return kirvo_cli::ReadText(Path("a/note.txt"), nError);
    }

    std::unique_ptr<EncryptingVolume> volume;
    std::unique_ptr<BindingsDir> bindings;
};

// Two of three servers open the folder; one alone opens nothing and says which are gone.
// No process's command line or environment holds the key meanwhile.
TEST_P(Clevis, TwoOfThreeTangServersUnlockAndOneAloneDoesNot) {
    std::vector<std::unique_ptr<TangServer>> servers;
    for (int n = 0; n < 3; ++n) {
        servers.push_back(
            std::make_unique<TangServer>(standin.Root() + "/tang" + std::to_string(n)));
        ASSERT_TRUE(servers.back()->Up()) << "tang " << n << " did not start";
    }
    // A key that opens none of the covered folders is never bound: a typo would lock them.
    const KirvoRun wrong = Kirvo({"bind", "--name", "typo", "--trust", "--tang", servers[0]->Url()},
                                 "not the key of the folder");
    EXPECT_NE(wrong.nExit, 0);
    EXPECT_NE(wrong.sErr.find("the key opens none of the 1 folder covered with key 1"),
              std::string::npos)
        << wrong.sErr;
    EXPECT_EQ(Kirvo({"bindings"}).sOut.rfind("no bindings in ", 0), 0u);
    ArgumentWatch watch(kKey);
    Run({"bind", "--name", "fleet", "--threshold", "2", "--trust", "--tang", servers[0]->Url(),
         "--tang", servers[1]->Url(), "--tang", servers[2]->Url()},
        kKey);
    KirvoRun run = Kirvo({"bindings"});
    EXPECT_EQ(run.sOut, "fleet: 2 of tang " + servers[0]->Url() + ", tang " + servers[1]->Url() +
                            ", tang " + servers[2]->Url() + "\n");

    Run({"del-key"});
    ASSERT_EQ(Status(), 1);
    servers[0]->Stop();
    run = Kirvo({"unlock"});
    EXPECT_EQ(run.nExit, 0) << run.sErr << standin.Log();
    EXPECT_EQ(run.sOut, "fleet: unlocked (key added)\n");
    EXPECT_EQ(Status(), 0);
    EXPECT_EQ(Note(), "the words in a");
    // Unlocked again, the key loaded is left as it is.
    run = Kirvo({"unlock", "fleet"});
    EXPECT_EQ(run.nExit, 0) << run.sErr;

    Run({"del-key"});
    servers[1]->Stop();
    run = Kirvo({"unlock"});
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sErr.find("fleet: not unlocked: Tang servers " + servers[0]->Url() + ", " +
                            servers[1]->Url() +
                            " could not be reached: too few shares, 1 of 3 "
                            "pins left where 2 are needed"),
              std::string::npos)
        << run.sErr;
    EXPECT_EQ(Status(), 1) << "nothing was loaded";
    run = Kirvo({"--json", "unlock", "fleet"});
    EXPECT_NE(run.sOut.find(R"("unreachable":[")" + servers[0]->Url() + R"(",")" +
                            servers[1]->Url() + R"("])"),
              std::string::npos)
        << run.sOut;
    EXPECT_NE(run.sOut.find(R"("unlocked":false)"), std::string::npos) << run.sOut;

    EXPECT_EQ(watch.Finish(), 0) << "the key was on a command line or in an environment";
    EXPECT_GT(watch.Looks(), 0);
}

// Sealed to the TPM alone, the key opens the folder where that TPM answers.
TEST_P(Clevis, ATpmBindingUnlocks) {
    if (const std::string sMissing = MissingProgram(true); !sMissing.empty()) {
        GTEST_SKIP() << sMissing;
    }
    // The swtpm TCTI finds the control channel on the port after the TPM's own.
    int nPort = FreePort();
    for (int n = 0; n < 20 && (nPort >= 65535 || Listening(nPort + 1)); ++n) {
        nPort = FreePort();
    }
    const int nControl = nPort + 1;
    const std::string sState = standin.Root() + "/tpm";
    fs::create_directories(sState);
    // A TPM as machines have them now: the SHA-256 bank that bind seals to.
    ASSERT_EQ(Background(
                  {"/usr/bin/swtpm_setup", "--tpm2", "--tpmstate", sState, "--pcr-banks", "sha256"},
                  sState + "/setup.log")
                  .Wait(),
              0)
        << standin_test::ReadAll(sState + "/setup.log");
    Background tpm({"/usr/bin/swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + sState, "--server",
                    "type=tcp,port=" + std::to_string(nPort) + ",bindaddr=127.0.0.1", "--ctrl",
                    "type=tcp,port=" + std::to_string(nControl) + ",bindaddr=127.0.0.1", "--flags",
                    "not-need-init,startup-clear"},
                   sState + "/log");
    ASSERT_TRUE(WaitUntilListening(nPort)) << "swtpm did not start";
    const std::string sTcti = "swtpm:host=127.0.0.1,port=" + std::to_string(nPort);
    ::setenv("TPM2TOOLS_TCTI", sTcti.c_str(), 1);
    Run({"bind", "--name", "tpm", "--tpm2=7"}, kKey);
    Run({"del-key"});
    KirvoRun run = Kirvo({"unlock", "tpm"});
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(Status(), 0);
    EXPECT_EQ(Note(), "the words in a");
    // Without PCRs it is sealed to the TPM alone; a sharing of one pin lists as that pin.
    Run({"bind", "--name", "tpm-any", "--tpm2", "--threshold=1"}, kKey);
    EXPECT_EQ(Kirvo({"bindings"}).sOut, "tpm: tpm2 (PCRs 7)\ntpm-any: tpm2 (no PCRs)\n");

    // With the TPM gone, it says so and loads nothing.
    Run({"del-key"});
    tpm.Stop();
    run = Kirvo({"unlock", "tpm"});
    ::unsetenv("TPM2TOOLS_TCTI");
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sErr.find("tpm: not unlocked: the TPM refused or could not be reached"),
              std::string::npos)
        << run.sErr;
    EXPECT_EQ(Status(), 1);
}

// Once a binding's key has gone to the driver, kirvo holds no copy of it: seen while kirvo
// waits on a second binding whose server takes the connection and never answers.
TEST_P(Clevis, NoCopyOfTheKeyStaysInKirvo) {
    TangServer server(standin.Root() + "/tang");
    ASSERT_TRUE(server.Up());
    Run({"bind", "--name", "a-first", "--adv", server.Advertisement(), "--tang", server.Url()},
        kKey);
    // Bound with the server's advertisement to a port that only listens.
    const int nSilent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof address;
    ASSERT_EQ(::bind(nSilent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(nSilent, 8), 0);
    ::getsockname(nSilent, reinterpret_cast<sockaddr*>(&address), &nSize);
    const std::string sSilent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    Run({"bind", "--name", "b-silent", "--adv", server.Advertisement(), "--tang", sSilent}, kKey);
    Run({"del-key"});

    const pid_t nKirvo = standin.StartKirvo({"unlock"});
    ASSERT_GT(nKirvo, 0);
    for (int n = 0; n < 200 && Status() != 0; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(Status(), 0) << standin.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(standin_test::CountInMemory(nKirvo, kKeyEnd), 0u);
    ::close(nSilent);
    const KirvoRun run = standin.WaitKirvo(nKirvo, 120);
    EXPECT_EQ(run.nExit, 1) << run.sErr;
    EXPECT_NE(run.sErr.find("a-first: unlocked"), std::string::npos) << run.sErr;
    EXPECT_NE(run.sErr.find("b-silent: not unlocked"), std::string::npos) << run.sErr;
}

INSTANTIATE_TEST_SUITE_P(Engines, Clevis,
                         testing::Values(Engine{"fscrypt", "ext4"}, Engine{"gocryptfs", "tmpfs"}),
                         standin_test::EngineName);

// What bind, bindings and unbind do with the directory and what they are given, on a
// volume whose covers encrypt nothing: nothing here needs a folder to open.
class ClevisBindings : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string sMissing = MissingProgram(false); !sMissing.empty()) {
            GTEST_SKIP() << sMissing;
        }
        ASSERT_EQ(standin.Start(standin_test::kRecords), "");
        bindings = std::make_unique<BindingsDir>(Dir());
        server = std::make_unique<TangServer>(standin.Root() + "/tang");
        ASSERT_TRUE(server->Up());
    }
    std::string Dir() const { return standin.Root() + "/bindings"; }
    KirvoRun Bind(std::vector<std::string> arguments, const std::string& sKey = kKey) {
        arguments.insert(arguments.begin(), "bind");
        return standin.Kirvo(arguments, sKey);
    }

    StandinFixture standin;
    std::unique_ptr<BindingsDir> bindings;
    std::unique_ptr<TangServer> server;
};

TEST_F(ClevisBindings, WrongOptionsAndNamesAreRefusedBeforeAnythingIsBound) {
    const std::string sUrl = server->Url();
    struct Case {
        std::vector<std::string> arguments;
        const char* pszSaid;
    };
    const Case cases[] = {
        {{"--name", "x"}, "bind needs --tang URL or --tpm2"},
        {{"--tang", sUrl}, "--adv FILE for each --tang"},
        {{"--tang", "ftp://127.0.0.1/", "--trust"}, "--tang takes an http:// or https:// URL"},
        {{"--tang", sUrl, "--trust", "--threshold", "2"}, "--threshold is a number from 1 to"},
        {{"--tang", sUrl, "--trust", "--threshold", "0"}, "--threshold is a number from 1 to"},
        {{"--tang", sUrl, "--tang", sUrl, "--adv", "f"}, "--adv is given once for each --tang"},
        {{"--tpm2=7,7"}, "--tpm2=PCRS takes PCR numbers"},
        {{"--tpm2=24"}, "--tpm2=PCRS takes PCR numbers"},
        // Its PCRs come only after "=": apart, they are an argument, and bind takes none.
        {{"--tpm2", "7"}, "bind takes no arguments"},
        {{"--tang", sUrl, "--trust", "--name", "../up"}, "does not start with '.' or '-'"},
        {{"--tang", sUrl, "--trust", "--name", "a/b"}, "only letters, digits"},
        {{"--tang", sUrl, "--trust", "--name", ".hidden"}, "does not start with '.' or '-'"},
        {{"--tang", sUrl, "--trust", "--name", std::string(65, 'n')}, "1 to 64 characters"},
    };
    for (const Case& c : cases) {
        const KirvoRun run = Bind(c.arguments);
        EXPECT_EQ(run.nExit, 2) << c.pszSaid;
        EXPECT_NE(run.sErr.find(c.pszSaid), std::string::npos) << run.sErr;
        EXPECT_EQ(run.sErr.find(kKey), std::string::npos);
    }
    EXPECT_TRUE(!fs::exists(Dir()) || fs::is_empty(Dir()));
    // Before any binding, unlock has nothing to do, and that is no failure.
    const KirvoRun none = standin.Kirvo({"unlock"});
    EXPECT_EQ(none.nExit, 0) << none.sErr;
    EXPECT_EQ(none.sOut, "no bindings in " + Dir() + "\n");
    EXPECT_EQ(standin.Kirvo({"unlock", "../up"}).nExit, 2);
    EXPECT_EQ(standin.Kirvo({"unbind", "a/b"}).nExit, 2);
}

TEST_F(ClevisBindings, BindingsAreListedReplacedOnlyWhenAskedAndRemoved) {
    ASSERT_EQ(
        Bind({"--name", "web", "--tang", server->Url(), "--adv", server->Advertisement()}).nExit,
        0);
    struct stat status {};
    ASSERT_EQ(::stat(Dir().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((Dir() + "/web").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream file(Dir() + "/web");
    const std::string sBinding((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(sBinding.find(kKey), std::string::npos);

    KirvoRun run = Bind({"--name", "web", "--tang", server->Url(), "--trust"});
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sErr.find("bind --replace replaces it"), std::string::npos) << run.sErr;
    run = Bind({"--name", "web", "--tang", server->Url(), "--trust", "--replace"});
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    run = Bind({"--name", "db", "--tang", server->Url(), "--trust"});
    EXPECT_EQ(run.nExit, 0) << run.sErr;
    EXPECT_EQ(run.sOut, "db: bound to tang " + server->Url() + "\n");

    run = standin.Kirvo({"--json", "bindings"});
    EXPECT_NE(run.sOut.find(R"({"name":"db","pins":[{"pin":"tang","url":")" + server->Url() +
                            R"("}],"threshold":1})"),
              std::string::npos)
        << run.sOut;
    EXPECT_NE(run.sOut.find(R"({"name":"web",)"), std::string::npos) << run.sOut;
    run = standin.Kirvo({"unbind", "db"});
    EXPECT_EQ(run.sOut, "db: unbound\n");
    EXPECT_FALSE(fs::exists(Dir() + "/db"));
    run = standin.Kirvo({"unbind", "db"});
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sErr.find("there is no binding named db"), std::string::npos) << run.sErr;

    // A directory others may read is refused, not used.
    ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
    run = standin.Kirvo({"bindings"});
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sErr.find("must be the user's own and shut to others"), std::string::npos)
        << run.sErr;
}

// A binding damaged in any way fails with a message that says so, and loads nothing; the
// others beside it still unlock.
TEST_F(ClevisBindings, ADamagedBindingFailsSayingSo) {
    ASSERT_EQ(Bind({"--name", "good", "--tang", server->Url(), "--trust"}).nExit, 0);
    std::ifstream file(Dir() + "/good");
    const std::string sGood((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    struct Damage {
        const char* pszName;
        std::string sBytes;
        const char* pszSaid;
    };
    const Damage damages[] = {
        {"empty", "", "damaged"},
        {"text", "not a binding\n", "damaged"},
        {"header", "x" + sGood.substr(1), "damaged"},
        {"truncated", sGood.substr(0, sGood.size() / 2), "damaged"},
        {"ciphertext", sGood.substr(0, sGood.size() - 8) + "AAAAAAA\n", "damaged"},
    };
    for (const Damage& damage : damages) {
        const std::string sPath = Dir() + "/" + damage.pszName;
        std::ofstream(sPath, std::ios::binary) << damage.sBytes;
        ::chmod(sPath.c_str(), 0600);
        const KirvoRun run = standin.Kirvo({"unlock", damage.pszName});
        EXPECT_EQ(run.nExit, 1) << damage.pszName;
        EXPECT_NE(run.sErr.find(std::string(damage.pszName) + ": not unlocked: "),
                  std::string::npos)
            << run.sErr;
        EXPECT_NE(run.sErr.find(damage.pszSaid), std::string::npos)
            << damage.pszName << ": " << run.sErr;
        EXPECT_EQ(standin.Log().find("key 1 added"), std::string::npos)
            << damage.pszName << " loaded a key";
    }
    const KirvoRun run = standin.Kirvo({"unlock"});
    EXPECT_EQ(run.nExit, 1);
    EXPECT_NE(run.sErr.find("unlock: 5 of 6 bindings did not unlock"), std::string::npos)
        << run.sErr;
    EXPECT_NE(run.sErr.find("good: unlocked (key added)"), std::string::npos) << run.sErr;
    EXPECT_EQ(standin.Kirvo({"unlock", "missing"}).nExit, 1);
}

} // namespace
