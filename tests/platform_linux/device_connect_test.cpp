// A device whose backlog is full is waited for, as long as the silence limit, not
// refused at once: the open succeeds once the device takes a connection.
#include "device_directory_linux.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kirvo::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DeviceConnectTest, FullBacklogIsWaitedFor) {
    const std::string sPath = TestDeviceDirectory() + "/CROWDED";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sPath.c_str(), sizeof address.sun_path - 1);
    const auto* pAddress = reinterpret_cast<const sockaddr*>(&address);
    const int nListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(nListener, pAddress, sizeof address), 0);
    ASSERT_EQ(::listen(nListener, 0), 0);
    // One connection waiting to be accepted fills a backlog of 0.
    const int nWaiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(nWaiting, pAddress, sizeof address), 0);
    const int nProbe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_NE(::connect(nProbe, pAddress, sizeof address), 0);
    ASSERT_EQ(errno, EAGAIN) << "the backlog is full";
    ::close(nProbe);

    std::thread device([nListener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Room for one more: the open's connection joins the backlog.
        ::close(::accept(nListener, nullptr, nullptr));
    });
    const auto start = Clock::now();
    const HANDLE hDevice = CreateFileW(u"\\\\.\\CROWDED", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(hDevice, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
    device.join();
    CloseHandle(hDevice);
    ::close(nWaiting);
    ::close(nListener);
    ::unlink(sPath.c_str());
}

} // namespace
} // namespace kirvo::test
