// The parts of the test volume that read the same on every platform.
#include "test_volume.h"

#include "platform.h"

#include <regex>

namespace kirvo::test {

std::string TestVolume::Mask(const std::string& trace) const {
    std::string masked = MaskGuids(trace);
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
    PathString units;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t code = c;
        std::size_t nMore = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (nMore > 0) {
            code = c & (0x3F >> nMore);
        }
        for (std::size_t k = 1; k <= nMore && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            units += static_cast<kirvo_char16>(0xD800 + (code >> 10));
            units += static_cast<kirvo_char16>(0xDC00 + (code & 0x3FF));
        } else {
            units += static_cast<kirvo_char16>(code);
        }
        i += nMore + 1;
    }
    return units;
}

} // namespace kirvo::test
