// The scripted device inside the test program: KIRVO.dll's own import-table entries for
// CreateFileW, DeviceIoControl and CloseHandle point here. Scripted names and the handles
// opened on them are answered from the test's queue; everything else goes on to the real
// calls.
#include "kirvo_exports.h"
#include "platform.h"
#include "scripted_device.h"

#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kirvo::test {

struct ScriptedDevice::State {
    std::wstring path; // \\.\NAME
    std::deque<DeviceAnswer> answers;
    std::vector<RecordedRequest> requests;
    int nOpened = 0;
};

namespace {

using State = ScriptedDevice::State;

// Far above the small values the system hands out, and a multiple of 4 like its handles.
constexpr std::uintptr_t kFirstHandle = 0x7E570000;

struct Hooks {
    std::mutex lock;
    std::vector<State*> devices;
    // Handles of scripted devices; a device that is gone leaves its handles null.
    std::map<HANDLE, State*> handles;
    std::uintptr_t nNextHandle = kFirstHandle;
    decltype(&::CreateFileW) pCreateFileW = nullptr;
    decltype(&::DeviceIoControl) pDeviceIoControl = nullptr;
    decltype(&::CloseHandle) pCloseHandle = nullptr;

    State* Find(LPCWSTR pszName) const {
        for (State* pState : devices) {
            if (pszName != nullptr && ::_wcsicmp(pszName, pState->path.c_str()) == 0) {
                return pState;
            }
        }
        return nullptr;
    }
};

Hooks& TheHooks() {
    static Hooks hooks;
    return hooks;
}

HANDLE WINAPI ScriptedCreateFileW(LPCWSTR pszName, DWORD nAccess, DWORD nShare,
                                  LPSECURITY_ATTRIBUTES pSecurity, DWORD nDisposition, DWORD nFlags,
                                  HANDLE hTemplate) {
    Hooks& hooks = TheHooks();
    {
        std::lock_guard guard(hooks.lock);
        if (State* pState = hooks.Find(pszName)) {
            const auto hDevice = reinterpret_cast<HANDLE>(hooks.nNextHandle);
            hooks.nNextHandle += 4;
            hooks.handles[hDevice] = pState;
            ++pState->nOpened;
            return hDevice;
        }
    }
    return hooks.pCreateFileW(pszName, nAccess, nShare, pSecurity, nDisposition, nFlags, hTemplate);
}

// The next queued answer, or the failure 1 when none is queued.
DWORD Serve(State& state, DWORD nCode, const void* pIn, DWORD nInBytes, void* pOut, DWORD nOutBytes,
            DWORD* pnReturned) {
    const auto* pInput = static_cast<const std::uint8_t*>(pIn);
    state.requests.push_back(
        {nCode, std::vector<std::uint8_t>(pInput, pInput + (pIn != nullptr ? nInBytes : 0)),
         nOutBytes});
    DeviceAnswer answer{1, {}, false};
    if (!state.answers.empty()) {
        answer = std::move(state.answers.front());
        state.answers.pop_front();
    }
    if (answer.nStatus != ERROR_SUCCESS) {
        return answer.nStatus;
    }
    // A raw frame is a socket's matter; a reply that does not fit is a broken frame.
    if (answer.bRawFrame || answer.reply.size() > nOutBytes) {
        return ERROR_INVALID_DATA;
    }
    if (!answer.reply.empty()) {
        std::memcpy(pOut, answer.reply.data(), answer.reply.size());
    }
    *pnReturned = static_cast<DWORD>(answer.reply.size());
    return ERROR_SUCCESS;
}

// The error of a call on a scripted handle, or nothing for a handle of the real system.
std::optional<DWORD> ScriptedCall(HANDLE hDevice, DWORD nCode, LPVOID pIn, DWORD nInBytes,
                                  LPVOID pOut, DWORD nOutBytes, LPDWORD pnReturned,
                                  LPOVERLAPPED pOverlapped) {
    Hooks& hooks = TheHooks();
    std::lock_guard guard(hooks.lock);
    const auto found = hooks.handles.find(hDevice);
    if (found == hooks.handles.end()) {
        return std::nullopt;
    }
    if (pnReturned == nullptr || pOverlapped != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *pnReturned = 0;
    if (found->second == nullptr) {
        return ERROR_BROKEN_PIPE; // the device went away under an open handle: a hang-up
    }
    return Serve(*found->second, nCode, pIn, nInBytes, pOut, nOutBytes, pnReturned);
}

BOOL WINAPI ScriptedDeviceIoControl(HANDLE hDevice, DWORD nCode, LPVOID pIn, DWORD nInBytes,
                                    LPVOID pOut, DWORD nOutBytes, LPDWORD pnReturned,
                                    LPOVERLAPPED pOverlapped) {
    const auto nError =
        ScriptedCall(hDevice, nCode, pIn, nInBytes, pOut, nOutBytes, pnReturned, pOverlapped);
    if (!nError) {
        return TheHooks().pDeviceIoControl(hDevice, nCode, pIn, nInBytes, pOut, nOutBytes,
                                           pnReturned, pOverlapped);
    }
    // Set once the lock is released, so that nothing overwrites it on the way out.
    ::SetLastError(*nError);
    return *nError == ERROR_SUCCESS;
}

BOOL WINAPI ScriptedCloseHandle(HANDLE hObject) {
    Hooks& hooks = TheHooks();
    {
        std::lock_guard guard(hooks.lock);
        if (hooks.handles.erase(hObject) > 0) {
            return TRUE;
        }
    }
    return hooks.pCloseHandle(hObject);
}

// Points the module's import slots for the three device calls at the hooks, keeping what
// they held as the real calls. A slot not found is an error: the test would reach the
// real system unnoticed.
void PatchImports(HMODULE hModule) {
    auto* pBase = reinterpret_cast<std::uint8_t*>(hModule);
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    Hooks& hooks = TheHooks();
    struct Slot {
        const char* pszName;
        void* pHook;
        void** ppReal;
    };
    const Slot slots[] = {
        {"CreateFileW", reinterpret_cast<void*>(&ScriptedCreateFileW),
         reinterpret_cast<void**>(&hooks.pCreateFileW)},
        {"DeviceIoControl", reinterpret_cast<void*>(&ScriptedDeviceIoControl),
         reinterpret_cast<void**>(&hooks.pDeviceIoControl)},
        {"CloseHandle", reinterpret_cast<void*>(&ScriptedCloseHandle),
         reinterpret_cast<void**>(&hooks.pCloseHandle)},
    };
    int nPatched = 0;
    for (auto* pImport =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + directory.VirtualAddress);
         directory.VirtualAddress != 0 && pImport->Name != 0; ++pImport) {
        const auto* pName =
            reinterpret_cast<const IMAGE_THUNK_DATA64*>(pBase + pImport->OriginalFirstThunk);
        auto* pAddress = reinterpret_cast<IMAGE_THUNK_DATA64*>(pBase + pImport->FirstThunk);
        for (; pName->u1.AddressOfData != 0; ++pName, ++pAddress) {
            if ((pName->u1.Ordinal & IMAGE_ORDINAL_FLAG64) != 0) {
                continue;
            }
            const auto* pByName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pName->u1.AddressOfData);
            for (const Slot& slot : slots) {
                if (std::strcmp(reinterpret_cast<const char*>(pByName->Name), slot.pszName) != 0) {
                    continue;
                }
                DWORD nOld = 0;
                if (!::VirtualProtect(&pAddress->u1.Function, sizeof pAddress->u1.Function,
                                      PAGE_READWRITE, &nOld)) {
                    throw std::runtime_error(std::string("cannot patch ") + slot.pszName);
                }
                *slot.ppReal = reinterpret_cast<void*>(pAddress->u1.Function);
                pAddress->u1.Function = reinterpret_cast<ULONGLONG>(slot.pHook);
                ::VirtualProtect(&pAddress->u1.Function, sizeof pAddress->u1.Function, nOld, &nOld);
                ++nPatched;
            }
        }
    }
    if (nPatched != 3) {
        throw std::runtime_error("KIRVO.dll does not import the three device calls");
    }
}

HMODULE ModuleOf(const void* pAddress) {
    HMODULE hModule = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(pAddress), &hModule)) {
        throw std::runtime_error("cannot find the module of KIRVO.dll");
    }
    return hModule;
}

} // namespace

ScriptedDevice::ScriptedDevice(const std::string& name) : m_pState(std::make_unique<State>()) {
    [[maybe_unused]] static const bool bPatched = [] {
        PatchImports(ModuleOf(reinterpret_cast<const void*>(Kirvo().AddEncryptionKey)));
        return true;
    }();
    m_pState->path = L"\\\\.\\" + std::wstring(name.begin(), name.end());
    Hooks& hooks = TheHooks();
    std::lock_guard guard(hooks.lock);
    hooks.devices.push_back(m_pState.get());
}

ScriptedDevice::~ScriptedDevice() {
    Hooks& hooks = TheHooks();
    std::lock_guard guard(hooks.lock);
    std::erase(hooks.devices, m_pState.get());
    for (auto& [hDevice, pState] : hooks.handles) {
        if (pState == m_pState.get()) {
            pState = nullptr;
        }
    }
}

void ScriptedDevice::Answer(DeviceAnswer answer) {
    std::lock_guard guard(TheHooks().lock);
    m_pState->answers.push_back(std::move(answer));
}

std::vector<RecordedRequest> ScriptedDevice::Requests() const {
    std::lock_guard guard(TheHooks().lock);
    return m_pState->requests;
}

int ScriptedDevice::Opened() const {
    std::lock_guard guard(TheHooks().lock);
    return m_pState->nOpened;
}

int ScriptedDevice::OpenNow() const {
    Hooks& hooks = TheHooks();
    std::lock_guard guard(hooks.lock);
    int nOpen = 0;
    for (const auto& [hDevice, pState] : hooks.handles) {
        nOpen += pState == m_pState.get() ? 1 : 0;
    }
    return nOpen;
}

} // namespace kirvo::test
