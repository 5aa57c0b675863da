// The platform's part of the folder-command tests: a volume to work on, its device
// name, and how its paths are written.
#pragma once

#include "kirvo.h"

#include <string>
#include <string_view>

namespace kirvo::test {

class TestVolume {
public:
    TestVolume();
    ~TestVolume();
    TestVolume(const TestVolume&) = delete;
    TestVolume& operator=(const TestVolume&) = delete;

    // Empty when the volume is ready; else why not, for a skip message.
    const std::string& Problem() const { return m_problem; }

    // The volume's mount point without its trailing separator ("C:", "/tmp/kirvo-vol-1a2b").
    const std::string& Root() const { return m_root; }
    // The device the library opens for it, as a scripted device name ("Volume{...}").
    const std::string& DeviceName() const { return m_deviceName; }

    // A generic path ("<root>/Data/x" written with '/') in the platform's own form.
    static std::string Native(std::string_view generic);
    // The trace with the root written as "<mnt>" and volume GUIDs as "{<guid>}".
    std::string Mask(const std::string& trace) const;

    // The device name of the volume mounted at mountPoint (native, trailing separator).
    static std::string DeviceNameOf(const std::string& mountPoint);

private:
    std::string m_problem;
    std::string m_root;
    std::string m_deviceName;
    struct Mount;
    Mount* m_pMount = nullptr;
};

// Each "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" of lower-case hex written as "{<guid>}".
std::string MaskGuids(const std::string& text);

// The zero-terminated UTF-16 that the exports take: wchar_t on Windows, char16_t elsewhere.
using PathString = std::basic_string<kirvo_char16>;

// UTF-8 to that UTF-16.
PathString Utf16(std::string_view text);

} // namespace kirvo::test
