#include "state/view_records.h"

#include "base/name_escape.h"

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

} // namespace

std::string ViewRecordsName(const std::string& sDevice) {
    return sDevice + ".views";
}

std::string FormatViewRecords(const ViewRecordMap& records) {
    std::string sText = std::string(kHeader) + "\n";
    for (const auto& [sFolder, record] : records) {
        sText += std::string(KindName(record.kind)) + " " + std::to_string(record.mount.nMount) +
                 " " + std::to_string(record.mount.nDevice) + " " + record.sCipher + " " +
                 EscapeName(sFolder) + "\n";
    }
    return sText;
}

MessageResult<ViewRecordMap> ParseViewRecords(std::string_view svText) {
    std::istringstream lines{std::string(svText)};
    std::string sLine;
    if (!std::getline(lines, sLine) || sLine != kHeader) {
        return Unexpected(std::string("it does not begin with \"") + kHeader + "\"");
    }
    ViewRecordMap records;
    for (int nLine = 2; std::getline(lines, sLine); ++nLine) {
        std::istringstream fields(sLine);
        std::string sKind, sFolder, sMore;
        ViewRecord record;
        const bool bRead = static_cast<bool>(fields >> sKind >> record.mount.nMount >>
                                             record.mount.nDevice >> record.sCipher >> sFolder) &&
                           !(fields >> sMore);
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
    return records;
}

} // namespace torbixd
