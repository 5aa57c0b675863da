/*
 * Installs a kernel driver from beside the test program and controls it through the service
 * manager. The constructor puts the .sys file in place, then registers or opens its service and
 * keeps two handles, which the other methods use until the destructor closes them. Start and Stop
 * ask for a change and then share WaitFor, which polls until the service reports the new state.
 * The destructor neither stops nor removes the service, so a test that needs the driver gone calls
 * Stop first.
 */
#include "driver_service.h"

#include <stdexcept>
#include <string>

namespace kirvo::test {
namespace {

[[noreturn]] void Fail(const char* pszWhat) {
    throw std::runtime_error(std::string(pszWhat) + ": error " + std::to_string(::GetLastError()));
}

std::wstring ProgramFolder() {
    wchar_t szProgram[MAX_PATH];
    const DWORD nChars = ::GetModuleFileNameW(nullptr, szProgram, MAX_PATH);
    // A path too long for the buffer is cut and reported as MAX_PATH characters, so that count is
    // a failure too.
    if (nChars == 0 || nChars == MAX_PATH) {
        Fail("cannot name the test program");
    }
    const std::wstring path(szProgram, nChars);
    // The last separator stays, so a file name can be appended directly.
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// C:\windows\system32\drivers\NAME.sys, where Wine looks for kernel services.
std::wstring InstalledPath(const std::wstring& name) {
    wchar_t szSystem[MAX_PATH];
    const UINT nChars = ::GetSystemDirectoryW(szSystem, MAX_PATH);
    if (nChars == 0 || nChars >= MAX_PATH) {
        Fail("cannot name the system folder");
    }
    return std::wstring(szSystem, nChars) + L"\\drivers\\" + name + L".sys";
}

} // namespace

DriverService::DriverService(const std::wstring& name) {
    const std::wstring installed = InstalledPath(name);
    // FALSE lets the copy replace a file left by an earlier run.
    if (!::CopyFileW((ProgramFolder() + name + L".sys").c_str(), installed.c_str(), FALSE)) {
        Fail("cannot copy the driver");
    }
    m_hManager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (m_hManager == nullptr) {
        Fail("cannot open the service manager");
    }
    // sc create NAME type= kernel start= demand binPath= ...
    m_hService = ::CreateServiceW(m_hManager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  installed.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (m_hService == nullptr && ::GetLastError() == ERROR_SERVICE_EXISTS) {
        m_hService = ::OpenServiceW(m_hManager, name.c_str(), SERVICE_ALL_ACCESS);
    }
    // A constructor that throws gets no destructor call, so the manager handle is closed here.
    if (m_hService == nullptr) {
        ::CloseServiceHandle(m_hManager);
        Fail("cannot create the driver's service");
    }
}

DriverService::~DriverService() {
    ::CloseServiceHandle(m_hService);
    ::CloseServiceHandle(m_hManager);
}

void DriverService::Start() {
    if (!::StartServiceW(m_hService, 0, nullptr) &&
        ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        Fail("cannot start the driver");
    }
    WaitFor(SERVICE_RUNNING);
}

void DriverService::Stop() {
    SERVICE_STATUS status{};
    // A service that is already stopped counts as success, as a running one does in Start.
    if (!::ControlService(m_hService, SERVICE_CONTROL_STOP, &status) &&
        ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        Fail("cannot stop the driver");
    }
    WaitFor(SERVICE_STOPPED);
}

void DriverService::WaitFor(DWORD nState) {
    // A driver loads or unloads in well under a second; ten are a failure.
    for (int nTry = 0; nTry < 200; ++nTry) {
        SERVICE_STATUS status{};
        if (!::QueryServiceStatus(m_hService, &status)) {
            Fail("cannot ask how the driver stands");
        }
        if (status.dwCurrentState == nState) {
            return;
        }
        ::Sleep(50);
    }
    // No system call failed here, so Fail and its error number would mislead.
    throw std::runtime_error("the driver did not reach state " + std::to_string(nState));
}

} // namespace kirvo::test
