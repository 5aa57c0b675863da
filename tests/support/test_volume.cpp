// The parts of the test volume that read the same on every platform.
#include "test_volume.h"

#include "platform.h"
#include "unicode.h"

#include <regex>

namespace kirvo::test {

std::string TestVolume::Mask(const std::string& trace) const {
    std::string masked = MaskGuids(trace);
    // An empty root would match at every position, hence the check. Adding 5, the length of
    // "<mnt>", resumes the search behind the inserted text.
    for (std::size_t n = 0; !m_root.empty() && (n = masked.find(m_root, n)) != std::string::npos;) {
        masked.replace(n, m_root.size(), "<mnt>");
        n += 5;
    }
    return masked;
}

std::string TestVolume::DeviceNameOf(const std::string& mountPoint) {
    const PathString point = Utf16(mountPoint);
    WCHAR szName[260];
    if (!GetVolumeNameForVolumeMountPointW(point.c_str(), szName, 260)) {
        return {};
    }
    // \\?\Volume{GUID}\ -> Volume{GUID}
    std::string name;
    for (const WCHAR* p = szName + 4; *p != 0; ++p) {
        name += static_cast<char>(*p);
    }
    name.pop_back();
    return name;
}

std::string MaskGuids(const std::string& text) {
    std::string masked = text;
    for (std::size_t n = 0; (n = masked.find('{', n)) != std::string::npos; ++n) {
        // A braced GUID is 38 characters: '{' at n, 36 inside, '}' at n + 37. Hyphens at 9, 14, 19
        // and 24 give the groups 8-4-4-4-12; one upper-case digit leaves the text unmasked.
        if (masked.size() - n < 38 || masked[n + 37] != '}') {
            continue;
        }
        bool bGuid = true;
        for (std::size_t i = 1; i <= 36 && bGuid; ++i) {
            const char c = masked[n + i];
            bGuid = (i == 9 || i == 14 || i == 19 || i == 24)
                        ? c == '-'
                        : std::isxdigit(c) && !std::isupper(c);
        }
        if (bGuid) {
            masked.replace(n + 1, 36, "<guid>");
        }
    }
    return masked;
}

PathString Utf16(std::string_view text) {
    return kirvo::text::Utf8ToUtf16<kirvo_char16>(text).value();
}

} // namespace kirvo::test
