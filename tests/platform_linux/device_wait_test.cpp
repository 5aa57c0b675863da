// No wait on a device is unbounded: a device that shows no sign of life fails the call
// with 121 and loses the connection, one that sends keep-alives is waited for, and a
// signal that the host handles ends the call with 995.
#include "device_directory_linux.h"
#include "platform.h"
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kirvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// The wait the stand-in allows a device without a sign of life, and room for a slow
// machine on top.
constexpr auto kSilenceLimit = std::chrono::seconds(10);
constexpr auto kSlack = std::chrono::seconds(10);

HANDLE Open(const char16_t* pszName) {
    return CreateFileW(pszName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

BOOL Call(HANDLE hDevice, std::vector<std::uint8_t> input = {0x01, 0x00, 0x13, 0x00}) {
    std::uint8_t output[8];
    DWORD nReturned = 0;
    return DeviceIoControl(hDevice, 0x8300C010, input.data(), static_cast<DWORD>(input.size()),
                           output, sizeof output, &nReturned, nullptr);
}

TEST(DeviceWaitTest, SilentDeviceFailsWith121WithinItsBoundAndIsCut) {
    ScriptedDevice device("SILENT");
    device.Answer({0, {}, false, 0, true});
    device.Answer({0, {0x00, 0x00, 0x13}});
    const HANDLE hDevice = Open(u"\\\\.\\SILENT");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    const auto start = Clock::now();
    EXPECT_FALSE(Call(hDevice));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_GE(waited, kSilenceLimit - std::chrono::milliseconds(100));
    EXPECT_LT(waited, kSilenceLimit + kSlack);
    EXPECT_FALSE(Call(hDevice)) << "the connection was cut";
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(hDevice);
}

TEST(DeviceWaitTest, DeviceThatNeverReadsFailsWith121) {
    // Listening, never accepting: the connection is made, the input fills the buffers.
    const std::string sPath = TestDeviceDirectory() + "/DEAF";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sPath.c_str(), sizeof address.sun_path - 1);
    const int nListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(nListener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(nListener, 4), 0);
    const HANDLE hDevice = Open(u"\\\\.\\DEAF");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Call(hDevice, std::vector<std::uint8_t>((1u << 20) - 12, 0x00)));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    CloseHandle(hDevice);
    ::close(nListener);
    ::unlink(sPath.c_str());
}

TEST(DeviceWaitTest, KeepAlivesHoldACallPastTheSilenceLimit) {
    ScriptedDevice device("BUSY");
    DeviceAnswer answer{0, {0xAA}};
    answer.nKeepAlives = 12; // one a second, longer than the silence limit in all
    device.Answer(answer);
    const HANDLE hDevice = Open(u"\\\\.\\BUSY");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    std::uint8_t input[] = {0x01, 0x00, 0x13, 0x00};
    std::uint8_t output[8] = {};
    DWORD nReturned = 0;
    EXPECT_TRUE(DeviceIoControl(hDevice, 0x8300C010, input, sizeof input, output, sizeof output,
                                &nReturned, nullptr))
        << GetLastError();
    EXPECT_EQ(nReturned, 1u);
    EXPECT_EQ(output[0], 0xAA);
    CloseHandle(hDevice);
}

void Caught(int) {}

TEST(DeviceWaitTest, HandledSignalEndsTheCallWith995) {
    // Even a handler that asks for restarted calls ends the wait: the host wants its
    // call back.
    struct sigaction action {};
    action.sa_handler = Caught;
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    ScriptedDevice device("SLOW");
    device.Answer({0, {}, false, 0, true});
    const HANDLE hDevice = Open(u"\\\\.\\SLOW");
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    const pthread_t caller = ::pthread_self();
    std::thread alarm([caller] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::pthread_kill(caller, SIGUSR1);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(Call(hDevice));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_LT(Clock::now() - start, kSilenceLimit);
    alarm.join();
    EXPECT_FALSE(Call(hDevice)) << "a call cut short leaves the frames out of step";
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(hDevice);
    ::sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
} // namespace kirvo::test
