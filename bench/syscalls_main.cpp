// Runs each export a few times between two markers that strace shows as failed writes
// to descriptor -1, so that scripts/bench.sh can count the calling thread's system calls
// per export: `strace -f -o FILE kirvo_syscalls`. The trace goes to /dev/null.
#include "bench.h"
#include "kirvo.h"
#include "mount_sandbox.h"
#include "platform.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using kirvo::bench::Bytes;

constexpr int kCalls = 10;

void Marker(const std::string& text) {
    [[maybe_unused]] const auto nWritten = ::write(-1, text.c_str(), text.size());
}

} // namespace

int main() {
    kirvo::test::EnterMountSandbox();
    if (!kirvo::test::IsMountSandboxReady()) {
        std::fprintf(stderr, "needs a private mount namespace: %s\n",
                     kirvo::test::MountSandboxProblem().c_str());
        return 1;
    }
    kirvo::bench::DeviceDirectory();
    kirvo::test::ScratchVolume scratch;
    if (!scratch.IsMounted()) {
        std::fprintf(stderr, "no scratch tmpfs: %s\n", scratch.Error().c_str());
        return 1;
    }
    std::filesystem::create_directories(scratch.Dir() + "/Data");
    const std::u16string root(scratch.Dir().begin(), scratch.Dir().end());
    const std::u16string folder = root + u"/Data";
    WCHAR szName[260];
    if (!GetVolumeNameForVolumeMountPointW((root + u"/").c_str(), szName, 260)) {
        return 1;
    }
    std::string device; // \\?\Volume{GUID}\ -> Volume{GUID}
    for (const WCHAR* p = szName + 4; *p != 0; ++p) {
        device += static_cast<char>(*p);
    }
    device.pop_back();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    kirvo::bench::InstantDevice control("TORBIX", {0x01, 0x00, 0x13, 0x00});
    kirvo::bench::InstantDevice volume(device, {0x01, 0x00, 0x26, 0x00});
    const std::uint8_t tags[] = {0x01, 0x00, 0x20, 0x07};
    const std::pair<const char*, std::function<void()>> exports[] = {
        {"AddEncryptionKey", [] { AddEncryptionKey("correct horse battery"); }},
        {"DelKey", [] { DelKey(); }},
        {"DeleteAllKeys", [] { DeleteAllKeys(); }},
        {"CoverFolder", [&] { CoverFolder(folder.c_str()); }},
        {"CoverFolderWithTags", [&] { CoverFolderWithTags(folder.c_str(), tags, sizeof tags); }},
        {"DelFilter", [&] { DelFilter(folder.c_str()); }},
        {"UnCoverFolder", [&] { UnCoverFolder(folder.c_str()); }},
        // AccessTest keeps its volume open; DelKey's close is outside the markers.
        {"AccessTest", [&] { AccessTest(folder.c_str()); }},
    };
    for (const auto& [pszName, call] : exports) {
        call(); // the first call reads the mount table
        DelKey();
        for (int i = 0; i < kCalls; ++i) {
            Marker(std::string("kirvo-begin ") + pszName);
            call();
            Marker("kirvo-end");
            DelKey();
        }
    }
    return 0;
}
