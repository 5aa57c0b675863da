// A driver beside the test program (torbix.sys) as a kernel service of the test's Wine
// prefix. The test program installs and starts it itself: Wine's service manager ends with
// the last user process, so a driver started by a program that has gone is gone too.
#pragma once

#include <string>
#include <windows.h>

namespace kirvo::test {

class DriverService {
public:
    // Copies NAME.sys from beside this program into the system's driver folder and
    // creates the demand-start kernel service NAME, or opens it when it is there.
    explicit DriverService(const std::wstring& name);
    ~DriverService();
    DriverService(const DriverService&) = delete;
    DriverService& operator=(const DriverService&) = delete;

    // Each returns once the service is in that state; a failure or a time-out throws.
    void Start();
    void Stop();

private:
    void WaitFor(DWORD nState);

    SC_HANDLE m_hManager;
    SC_HANDLE m_hService;
};

} // namespace kirvo::test
