// What one call of the demo gave: a line of its narration, and its JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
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
    std::string Text() const;

private:
    nlohmann::ordered_json m_object = nlohmann::ordered_json::object();
};

JsonObject OutcomeJson(const Outcome& outcome);

} // namespace kirvo_cli
