#include "state/view_records.h"

#include "base/name_escape.h"

#include <charconv>
#include <sstream>

namespace torbixd {
namespace {

constexpr const char* kHeader = "torbixd views 1";

const char* KindName(MountKind kind) {
    switch (kind) {
    case MountKind::View:
        return "view";
    case MountKind::Hidden:
        return "hidden";
    case MountKind::Placeholder:
        return "placeholder";
    }
    return "";
}

bool CipherName(const std::string& sName) {
    return sName.size() == 32 && sName.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Decimal digits alone, that fit.
template <class N> bool Number(const std::string& sText, N& nValue) {
    const char* pEnd = sText.data() + sText.size();
    const auto [pStop, error] = std::from_chars(sText.data(), pEnd, nValue);
    return !sText.empty() && sText[0] != '-' && error == std::errc() && pStop == pEnd;
}

} // namespace

std::string ViewRecordsName(const std::string& sDevice) {
    return sDevice + ".views";
}

std::string FormatViewRecords(const ViewRecordsFile& file) {
    std::string sText = std::string(kHeader) + "\nboot " + file.sBoot + "\n";
    for (const auto& [sFolder, record] : file.records) {
        sText += std::string(KindName(record.kind)) + " " + std::to_string(record.mount.nMount) +
                 " " + std::to_string(record.mount.nDevice) + " " + record.sCipher + " " +
                 EscapeName(sFolder) + "\n";
    }
    return sText;
}

MessageResult<ViewRecordsFile> ParseViewRecords(std::string_view svText) {
    std::istringstream lines{std::string(svText)};
    std::string sLine;
    if (!std::getline(lines, sLine) || sLine != kHeader) {
        return Unexpected(std::string("it does not begin with \"") + kHeader + "\"");
    }
    ViewRecordsFile file;
    if (!std::getline(lines, sLine) || sLine.rfind("boot ", 0) != 0) {
        return Unexpected(std::string("damaged at line 2"));
    }
    file.sBoot = sLine.substr(5);
    ViewRecordMap& records = file.records;
    for (int nLine = 3; std::getline(lines, sLine); ++nLine) {
        std::istringstream fields(sLine);
        std::string sKind, sMount, sDevice, sFolder, sMore;
        ViewRecord record;
        const bool bRead =
            static_cast<bool>(fields >> sKind >> sMount >> sDevice >> record.sCipher >> sFolder) &&
            !(fields >> sMore) && Number(sMount, record.mount.nMount) &&
            Number(sDevice, record.mount.nDevice);
        const auto folder = bRead ? UnescapeName(sFolder) : std::nullopt;
        bool bKind = false;
        for (const MountKind kind : {MountKind::View, MountKind::Hidden, MountKind::Placeholder}) {
            if (sKind == KindName(kind)) {
                record.kind = kind;
                bKind = true;
            }
        }
        if (!folder || !bKind || !CipherName(record.sCipher) || folder->empty() ||
            (*folder)[0] != '/' || EscapeName(*folder) != sFolder || records.count(*folder) != 0) {
            return Unexpected("damaged at line " + std::to_string(nLine));
        }
        record.sFolder = *folder;
        records[*folder] = std::move(record);
    }
    return file;
}

} // namespace torbixd
