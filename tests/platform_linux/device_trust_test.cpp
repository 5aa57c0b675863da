// Opening a device trusts only what root or the caller could have put there: a device
// directory that someone else owns or may write, or a socket served by another user's
// process, fails the open with 5 before a byte is sent.
#include "device_directory_linux.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kirvo::test {
namespace {

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// A device served by a child process: it binds as root, then listens as nListenAs, and
// counts every byte any client sends it until told to stop.
class ForeignDevice {
public:
    ForeignDevice(const std::string& sPath, uid_t nListenAs) {
        int ready[2], stop[2], count[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0 || ::pipe(count) != 0) {
            return;
        }
        m_nChild = ::fork();
        if (m_nChild == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(count[0]);
            Serve(sPath, nListenAs, ready[1], stop[0], count[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(count[1]);
        char c = 0;
        m_bReady = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        m_nStop = stop[1];
        m_nCount = count[0];
    }

    bool Ready() const { return m_bReady; }

    // Stops the child and returns the bytes it received.
    long BytesReceived() {
        ::close(m_nStop);
        long nBytes = -1;
        if (::read(m_nCount, &nBytes, sizeof nBytes) != sizeof nBytes) {
            nBytes = -1;
        }
        ::close(m_nCount);
        ::waitpid(m_nChild, nullptr, 0);
        return nBytes;
    }

private:
    static void Serve(const std::string& sPath, uid_t nListenAs, int nReady, int nStop,
                      int nCount) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, sPath.c_str(), sizeof address.sun_path - 1);
        const int nListener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(nListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            (nListenAs != 0 && (::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
                                ::setresuid(nListenAs, nListenAs, nListenAs) != 0)) ||
            ::listen(nListener, 8) != 0) {
            return;
        }
        [[maybe_unused]] auto nWritten = ::write(nReady, "r", 1);
        long nBytes = 0;
        std::vector<pollfd> polled = {{nStop, POLLIN, 0}, {nListener, POLLIN, 0}};
        while (::poll(polled.data(), polled.size(), -1) > 0 && polled[0].revents == 0) {
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (polled[i].revents == 0) {
                    continue;
                }
                if (i == 1) {
                    polled.push_back({::accept(nListener, nullptr, nullptr), POLLIN, 0});
                    continue;
                }
                char buffer[4096];
                const ssize_t nGot = ::read(polled[i].fd, buffer, sizeof buffer);
                if (nGot > 0) {
                    nBytes += nGot;
                } else {
                    polled[i].events = 0;
                }
            }
        }
        nWritten = ::write(nCount, &nBytes, sizeof nBytes);
    }

    pid_t m_nChild = -1;
    bool m_bReady = false;
    int m_nStop = -1;
    int m_nCount = -1;
};

struct TrustCase {
    const char* pszName;
    uid_t nDirectoryOwner;
    gid_t nDirectoryGroup;
    mode_t nDirectoryMode;
    uid_t nListenAs;
    bool bSocketInDirectoryGroup; // the socket carries the directory's group
    bool bTrusted;
};

void PrintTo(const TrustCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

// A device directory of root's, 0755, under a directory that anyone may pass through.
class TrustPlace : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        char szTemplate[] = "/tmp/kirvo-trust-XXXXXX";
        ASSERT_NE(::mkdtemp(szTemplate), nullptr);
        m_sBase = szTemplate;
        // The other user must reach the directory below.
        ASSERT_EQ(::chmod(m_sBase.c_str(), 0755), 0);
        m_sDirectory = m_sBase + "/devices";
        ASSERT_EQ(::mkdir(m_sDirectory.c_str(), 0755), 0);
        TestDeviceDirectory();
        m_sSaved = std::getenv("KIRVO_DEVICE_DIR");
        ::setenv("KIRVO_DEVICE_DIR", m_sDirectory.c_str(), 1);
    }
    void TearDown() override {
        if (!m_sSaved.empty()) {
            ::setenv("KIRVO_DEVICE_DIR", m_sSaved.c_str(), 1);
        }
        std::error_code error;
        std::filesystem::remove_all(m_sBase, error);
    }

    HANDLE Open() {
        SetLastError(0);
        return CreateFileW(u"\\\\.\\TORBIX", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    // Whether an open succeeds; a refusal must be 5.
    bool Opens() {
        const HANDLE hDevice = Open();
        if (hDevice == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            return false;
        }
        CloseHandle(hDevice);
        return true;
    }
    std::string Socket() const { return m_sDirectory + "/TORBIX"; }

    std::string m_sBase, m_sDirectory, m_sSaved;
};

class DeviceTrustTest : public TrustPlace, public testing::WithParamInterface<TrustCase> {};

TEST_P(DeviceTrustTest, OpenTrustsOnlyRootOrTheCaller) {
    const TrustCase& c = GetParam();
    ForeignDevice device(m_sDirectory + "/TORBIX", c.nListenAs);
    ASSERT_TRUE(device.Ready());
    const std::string sSocket = m_sDirectory + "/TORBIX";
    ASSERT_EQ(::chown(sSocket.c_str(), c.nListenAs,
                      c.bSocketInDirectoryGroup ? c.nDirectoryGroup : kOtherGroup + 1),
              0);
    ASSERT_EQ(::chown(m_sDirectory.c_str(), c.nDirectoryOwner, c.nDirectoryGroup), 0);
    ASSERT_EQ(::chmod(m_sDirectory.c_str(), c.nDirectoryMode), 0);

    const HANDLE hDevice = Open();
    if (c.bTrusted) {
        EXPECT_NE(hDevice, INVALID_HANDLE_VALUE);
        CloseHandle(hDevice);
        EXPECT_EQ(device.BytesReceived(), 0);
    } else {
        EXPECT_EQ(hDevice, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(device.BytesReceived(), 0) << "nothing may reach an untrusted device";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, DeviceTrustTest,
    testing::Values(TrustCase{"RootsDirectoryRootsService", 0, 0, 0755, 0, false, true},
                    TrustCase{"DirectoryOfAnotherUser", kOtherUser, kOtherGroup, 0755, kOtherUser,
                              false, false},
                    TrustCase{"DirectoryOfAnotherUserServedByRoot", kOtherUser, kOtherGroup, 0755,
                              0, false, false},
                    TrustCase{"DirectoryOthersMayWrite", 0, 0, 0777, 0, false, false},
                    TrustCase{"StickyDirectoryOthersMayWrite", 0, 0, 01777, 0, false, false},
                    TrustCase{"GroupWritableSocketOfAnotherGroup", 0, kOtherGroup, 0775, 0, false,
                              false},
                    TrustCase{"GroupWritableSocketOfTheGroup", 0, kOtherGroup, 0775, 0, true, true},
                    TrustCase{"SocketServedByAnotherUser", 0, 0, 0755, kOtherUser, false, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.pszName); });

// The verdict on a directory that only its owner may write is kept by the process, for
// that directory and the user it was found for; what it can no longer see, a change
// made later by the owner or root, still cannot hand a byte to another user's process.
TEST_F(TrustPlace, DirectoryMadeAnothersAfterItWasTrustedStillReachesOnlyTrustedPeers) {
    {
        ForeignDevice device(Socket(), 0);
        ASSERT_TRUE(device.Ready());
        EXPECT_TRUE(Opens());
        EXPECT_EQ(device.BytesReceived(), 0);
    }
    ASSERT_EQ(::unlink(Socket().c_str()), 0);
    ASSERT_EQ(::chown(m_sDirectory.c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chmod(m_sDirectory.c_str(), 0777), 0);
    ForeignDevice device(Socket(), kOtherUser);
    ASSERT_TRUE(device.Ready());
    EXPECT_FALSE(Opens());
    EXPECT_EQ(device.BytesReceived(), 0) << "nothing may reach another user's listener";
}

TEST_F(TrustPlace, KeptVerdictIsForTheUserItWasFoundFor) {
    ForeignDevice device(Socket(), 0);
    ASSERT_TRUE(device.Ready());
    ASSERT_EQ(::chmod(Socket().c_str(), 0777), 0); // the other user may connect
    ASSERT_EQ(::chown(m_sDirectory.c_str(), kOtherUser, kOtherGroup), 0);
    EXPECT_FALSE(Opens()) << "another user's directory, opened as root";
    ASSERT_EQ(::seteuid(kOtherUser), 0);
    const bool bOwnerOpens = Opens();
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_TRUE(bOwnerOpens) << "its owner's own directory";
    EXPECT_FALSE(Opens()) << "the verdict kept for its owner is not root's";
    EXPECT_EQ(device.BytesReceived(), 0);
}

TEST_F(TrustPlace, RefusalIsNotKept) {
    ForeignDevice device(Socket(), 0);
    ASSERT_TRUE(device.Ready());
    ASSERT_EQ(::chmod(m_sDirectory.c_str(), 0777), 0);
    EXPECT_FALSE(Opens());
    ASSERT_EQ(::chmod(m_sDirectory.c_str(), 0755), 0);
    EXPECT_TRUE(Opens());
    EXPECT_EQ(device.BytesReceived(), 0);
}

// Any member of the group may replace the socket of a group-writable directory, so its
// socket is looked at on every open.
TEST_F(TrustPlace, GroupWritableDirectoryIsCheckedOnEveryOpen) {
    ForeignDevice device(Socket(), 0);
    ASSERT_TRUE(device.Ready());
    ASSERT_EQ(::chown(m_sDirectory.c_str(), 0, kOtherGroup), 0);
    ASSERT_EQ(::chmod(m_sDirectory.c_str(), 0775), 0);
    ASSERT_EQ(::chown(Socket().c_str(), 0, kOtherGroup), 0);
    EXPECT_TRUE(Opens());
    ASSERT_EQ(::chown(Socket().c_str(), 0, kOtherGroup + 1), 0);
    EXPECT_FALSE(Opens());
    EXPECT_EQ(device.BytesReceived(), 0);
}

} // namespace
} // namespace kirvo::test
