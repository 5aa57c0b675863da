// The library's exports as kirvo calls them, for a command and for the demo alike: the
// call made with its trace captured, and a report with the answer in words or the reason
// of the failure worked out from what the host can see.
#pragma once

#include "report.h"
#include "diagnosis/reasons.h"
#include "host/library.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kirvo_cli {

struct Tags {
    std::string sFile;
    std::vector<std::uint8_t> bytes;
};

class Calls {
public:
    // Each call's trace is written to pTraceTo when it is over, each line after sIndent;
    // nullptr shows none.
    Calls(const Library& kirvo, std::FILE* pTraceTo, std::string sIndent = "")
        : m_kirvo(kirvo), m_pTraceTo(pTraceTo), m_sIndent(std::move(sIndent)) {}

    // The report's command is left to the caller; paths are UTF-8 and checked before.
    Report AddKey(const char* pszKey) const;
    Report DelKey() const;
    Report DeleteAllKeys() const;
    Report Cover(const std::string& sPath, const std::optional<Tags>& tags) const;
    Report Uncover(const std::string& sPath) const;
    Report Status(const std::string& sPath) const;

private:
    template <typename Result>
    Result Call(Traced& traced, const std::function<Result()>& call) const;
    Report KeyCall(Report report, const std::string& sCommand,
                   const std::function<std::uint8_t()>& call) const;
    Report FolderCall(Report report, const std::string& sCommand,
                      const std::function<std::uint8_t()>& call) const;

    const Library& m_kirvo;
    std::FILE* m_pTraceTo;
    std::string m_sIndent;
};

} // namespace kirvo_cli
