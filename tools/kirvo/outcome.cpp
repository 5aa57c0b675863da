#include "outcome.h"

#include "utf16.h"

#include <cstdio>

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
    case 253:
        return "no volume: the path did not resolve or its volume did not open";
    case 254:
        return "no cover information in the driver's answer";
    case 255:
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
            bSucceeded,
            {}};
}

Outcome AccessTestOutcome(std::string sPath, std::int32_t nCode) {
    return {"AccessTest",
            {{"path", std::move(sPath)}},
            nCode,
            AccessTestMeaning(nCode),
            nCode >= 0 && nCode < 253,
            {}};
}

std::string OutcomeLine(const Outcome& outcome) {
    std::string sLine = "kirvo: " + outcome.sCall;
    for (const auto& [sKey, sValue] : outcome.arguments) {
        sLine += " " + sKey + "=" + sValue;
    }
    return sLine + ": " + std::to_string(outcome.nResult) + " (" + outcome.sMeaning + ")";
}

std::string JsonString(const std::string& sText) {
    // Text that is not UTF-8 (a file name can be anything) is kept byte for byte as
    // \u00XX, so the object stays valid JSON.
    const bool bUtf8 = ToUtf16(sText).has_value();
    std::string sJson = "\"";
    for (const char c : sText) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            sJson += '\\';
            sJson += c;
        } else if (b < 0x20 || (b >= 0x80 && !bUtf8)) {
            char szEscape[7];
            std::snprintf(szEscape, sizeof szEscape, "\\u%04x", b);
            sJson += szEscape;
        } else {
            sJson += c;
        }
    }
    return sJson + "\"";
}

JsonObject& JsonObject::Add(const std::string& sKey, const std::string& sValue) {
    return AddRaw(sKey, JsonString(sValue));
}

JsonObject& JsonObject::Add(const std::string& sKey, std::int64_t nValue) {
    return AddRaw(sKey, std::to_string(nValue));
}

JsonObject& JsonObject::AddRaw(const std::string& sKey, const std::string& sJson) {
    if (!m_sFields.empty()) {
        m_sFields += ',';
    }
    m_sFields += JsonString(sKey) + ":" + sJson;
    return *this;
}

JsonObject OutcomeJson(const Outcome& outcome) {
    JsonObject object;
    object.Add("call", outcome.sCall);
    for (const auto& [sKey, sValue] : outcome.arguments) {
        object.Add(sKey, sValue);
    }
    object.Add("result", outcome.nResult).Add("meaning", outcome.sMeaning);
    for (const auto& [sKey, nValue] : outcome.totals) {
        object.Add(sKey, nValue);
    }
    return object;
}

} // namespace kirvo_cli
