/*
 * Turns the raw return value of an export into an Outcome, and an Outcome into a narration line or
 * a JSON object. The two builders judge success differently, because one kind of export returns a
 * yes or no and the other a code. JSON keys keep the order in which they are added.
 */
#include "outcome.h"

#include "protocol/access_answers.h"

namespace kirvo_cli {
namespace {

std::string AccessTestMeaning(std::int32_t nCode) {
    const char* pszMeaning = kirvo::AccessAnswerMeaning(nCode);
    return pszMeaning != nullptr ? pszMeaning : "the driver's own answer";
}

} // namespace

Outcome BooleanOutcome(std::string sCall,
                       std::vector<std::pair<std::string, std::string>> arguments,
                       std::uint8_t nResult) {
    // Exactly 1 counts as success: a 2 is reported as a failure, with the 2 still shown as the
    // result.
    const bool bSucceeded = nResult == 1;
    return {std::move(sCall), std::move(arguments), nResult, bSucceeded ? "success" : "failure",
            bSucceeded};
}

Outcome AccessTestOutcome(std::string sPath, std::int32_t nCode) {
    return {"AccessTest",
            {{"path", std::move(sPath)}},
            nCode,
            AccessTestMeaning(nCode),
            nCode >= 0 && nCode < kirvo::ACCESS_TEST_NO_VOLUME};
}

std::string OutcomeLine(const Outcome& outcome) {
    std::string sLine = "kirvo: " + outcome.sCall;
    for (const auto& [sKey, sValue] : outcome.arguments) {
        sLine += " " + sKey + "=" + sValue;
    }
    return sLine + ": " + std::to_string(outcome.nResult) + " (" + outcome.sMeaning + ")";
}

JsonObject& JsonObject::Add(const std::string& sKey, const std::string& sValue) {
    // A key added twice keeps its first position and takes the later value.
    m_object[sKey] = sValue;
    return *this;
}

JsonObject& JsonObject::Add(const std::string& sKey, std::int64_t nValue) {
    m_object[sKey] = nValue;
    return *this;
}

JsonObject& JsonObject::AddRaw(const std::string& sKey, const std::string& sJson) {
    // The text is parsed, so it nests as JSON instead of becoming a quoted string; malformed text
    // throws.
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
    // Arguments become top-level keys beside "call", "result" and "meaning", so one that shares
    // such a name would collide with it.
    for (const auto& [sKey, sValue] : outcome.arguments) {
        object.Add(sKey, sValue);
    }
    object.Add("result", outcome.nResult).Add("meaning", outcome.sMeaning);
    return object;
}

} // namespace kirvo_cli
