// What one call gave, as the host reports it: a line on standard error, or with --json
// one object on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kirvo_cli {

struct Outcome {
    std::string sCall;                                          // the export's name
    std::vector<std::pair<std::string, std::string>> arguments; // never key material
    std::int32_t nResult;
    std::string sMeaning;
    bool bSucceeded;
    std::vector<std::pair<std::string, std::int64_t>> totals; // --json only: a conversion's
};

Outcome BooleanOutcome(std::string sCall,
                       std::vector<std::pair<std::string, std::string>> arguments,
                       std::uint8_t nResult);
Outcome AccessTestOutcome(std::string sPath, std::int32_t nCode);

// "kirvo: CoverFolder path=/srv/data: 1 (success)"
std::string OutcomeLine(const Outcome& outcome);

// {"call":"CoverFolder","path":"/srv/data","result":1,"meaning":"success"}
class JsonObject {
public:
    JsonObject& Add(const std::string& sKey, const std::string& sValue);
    JsonObject& Add(const std::string& sKey, std::int64_t nValue);
    JsonObject& AddRaw(const std::string& sKey, const std::string& sJson);
    std::string Text() const { return "{" + m_sFields + "}"; }

private:
    std::string m_sFields;
};

std::string JsonString(const std::string& sText);
JsonObject OutcomeJson(const Outcome& outcome);

} // namespace kirvo_cli
