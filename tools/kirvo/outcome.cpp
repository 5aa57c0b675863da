#include "outcome.h"

#include "kirvo.h"

namespace kirvo_cli {
namespace {

// AccessTest codes: 253-255 are the library's own, the rest torbixd's CoverInfo byte.
std::string AccessTestMeaning(std::int32_t nCode) {
    switch (nCode) {
    case 0:
        return "covered, and its key is loaded";
    case 1:
        return "covered, but its key is not loaded";
    case 2:
        return "not covered";
    case KIRVO_ACCESS_NO_VOLUME:
        return "no volume: the path did not resolve or its volume did not open";
    case KIRVO_ACCESS_NO_COVER_INFO:
        return "no cover information in the driver's answer";
    case KIRVO_ACCESS_CALL_FAILED:
        return "the call failed";
    default:
        return "the driver's own answer";
    }
}

} // namespace

Outcome BooleanOutcome(std::string sCall,
                       std::vector<std::pair<std::string, std::string>> arguments,
                       std::uint8_t nResult) {
    const bool bSucceeded = nResult == 1;
    return {std::move(sCall), std::move(arguments), nResult, bSucceeded ? "success" : "failure",
            bSucceeded};
}

Outcome AccessTestOutcome(std::string sPath, std::int32_t nCode) {
    return {"AccessTest",
            {{"path", std::move(sPath)}},
            nCode,
            AccessTestMeaning(nCode),
            nCode >= 0 && nCode < KIRVO_ACCESS_NO_VOLUME};
}

std::string OutcomeLine(const Outcome& outcome) {
    std::string sLine = "kirvo: " + outcome.sCall;
    for (const auto& [sKey, sValue] : outcome.arguments) {
        sLine += " " + sKey + "=" + sValue;
    }
    return sLine + ": " + std::to_string(outcome.nResult) + " (" + outcome.sMeaning + ")";
}

JsonObject& JsonObject::Add(const std::string& sKey, const std::string& sValue) {
    m_object[sKey] = sValue;
    return *this;
}

JsonObject& JsonObject::Add(const std::string& sKey, std::int64_t nValue) {
    m_object[sKey] = nValue;
    return *this;
}

JsonObject& JsonObject::AddRaw(const std::string& sKey, const std::string& sJson) {
    m_object[sKey] = nlohmann::ordered_json::parse(sJson);
    return *this;
}

std::string JsonObject::Text() const {
    // Text that is not UTF-8 (a file name can be anything) is replaced, not refused.
    return m_object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonObject OutcomeJson(const Outcome& outcome) {
    JsonObject object;
    object.Add("call", outcome.sCall);
    for (const auto& [sKey, sValue] : outcome.arguments) {
        object.Add(sKey, sValue);
    }
    object.Add("result", outcome.nResult).Add("meaning", outcome.sMeaning);
    return object;
}

} // namespace kirvo_cli
