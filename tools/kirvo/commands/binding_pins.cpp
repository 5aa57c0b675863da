/*
 * Reads which pins a Clevis binding needs out of the JWE's protected header, which is encoded but
 * not encrypted, so no key or server is needed. ReadPins decodes the outer header and, for a
 * Shamir sharing, the header of each share inside it; input of another shape gives nullopt.
 * DescribePins and PinsJson turn the result into text and JSON.
 */
#include "binding_pins.h"

#include <cstdint>

namespace kirvo_cli {
namespace {

// Each character adds 6 bits, and a byte is taken off the top once 8 are held. For "eyJ" the
// values 30 and 50 make 1970 in 12 bits; 1970 >> 4 is 123, '{', with 4 bits left, and 'J'
// completes the next byte, '"'. Padding with '=' is refused, as base64url in a JWE has none.
std::optional<std::string> Base64UrlDecode(const std::string& sText) {
    std::string sOut;
    std::uint32_t nBits = 0;
    int nHeld = 0;
    for (const char c : sText) {
        int nValue;
        if (c >= 'A' && c <= 'Z') {
            nValue = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            nValue = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            nValue = c - '0' + 52;
        } else if (c == '-') {
            nValue = 62;
        } else if (c == '_') {
            nValue = 63;
        } else {
            return std::nullopt;
        }
        // Old bits shifted out of the top do no harm: at most 12 are still wanted, and the type is
        // unsigned.
        nBits = (nBits << 6) | static_cast<std::uint32_t>(nValue);
        nHeld += 6;
        if (nHeld >= 8) {
            nHeld -= 8;
            sOut += static_cast<char>((nBits >> nHeld) & 0xFF);
        }
    }
    return sOut;
}

// The clevis object of the JWE's protected header.
std::optional<nlohmann::json> ClevisHeader(const std::string& sJwe) {
    const std::size_t nDot = sJwe.find('.');
    if (nDot == std::string::npos) {
        return std::nullopt;
    }
    const auto header = Base64UrlDecode(sJwe.substr(0, nDot));
    if (!header) {
        return std::nullopt;
    }
    // With exceptions turned off, bad JSON gives a discarded value, which fails is_object below.
    const auto json = nlohmann::json::parse(*header, nullptr, false);
    // The order matters: operator[] on a const json needs the key to exist, so contains comes
    // before each access.
    if (!json.is_object() || !json.contains("clevis") || !json["clevis"].is_object() ||
        !json["clevis"].contains("pin") || !json["clevis"]["pin"].is_string()) {
        return std::nullopt;
    }
    return json["clevis"];
}

// Expects clevis["pin"] to be a string, as ClevisHeader has checked. Only a tang pin can fail, for
// want of its url; a tpm2 pin without pcr_ids is valid, and other kinds keep just their name.
std::optional<Pin> ReadPin(const nlohmann::json& clevis) {
    Pin pin;
    pin.sKind = clevis["pin"].get<std::string>();
    const auto& config = clevis.contains(pin.sKind) ? clevis[pin.sKind] : nlohmann::json();
    if (pin.sKind == "tang") {
        if (!config.is_object() || !config.contains("url") || !config["url"].is_string()) {
            return std::nullopt;
        }
        pin.sUrl = config["url"].get<std::string>();
    } else if (pin.sKind == "tpm2" && config.is_object() && config.contains("pcr_ids") &&
               config["pcr_ids"].is_string()) {
        pin.sPcrs = config["pcr_ids"].get<std::string>();
    }
    return pin;
}

} // namespace

std::optional<BindingPins> ReadPins(const std::string& sJwe) {
    const auto clevis = ClevisHeader(sJwe);
    if (!clevis) {
        return std::nullopt;
    }
    BindingPins binding;
    // A single pin leaves nThreshold at its default of 1.
    if ((*clevis)["pin"] != "sss") {
        auto pin = ReadPin(*clevis);
        if (!pin) {
            return std::nullopt;
        }
        binding.pins.push_back(std::move(*pin));
        return binding;
    }
    const auto& sss = (*clevis)["sss"];
    if (!sss.is_object() || !sss.contains("t") || !sss["t"].is_number_unsigned() ||
        !sss.contains("jwe") || !sss["jwe"].is_array()) {
        return std::nullopt;
    }
    binding.nThreshold = sss["t"].get<std::size_t>();
    for (const auto& share : sss["jwe"]) {
        const auto shareClevis =
            share.is_string() ? ClevisHeader(share.get<std::string>()) : std::nullopt;
        auto pin = shareClevis ? ReadPin(*shareClevis) : std::nullopt;
        if (!pin) {
            // One unreadable share spoils the whole binding, as a shorter list would misstate it.
            return std::nullopt;
        }
        binding.pins.push_back(std::move(*pin));
    }
    // With three shares, t may be 1 to 3. An empty share list fails for every t, so a binding
    // returned has at least one pin.
    if (binding.nThreshold == 0 || binding.nThreshold > binding.pins.size()) {
        return std::nullopt;
    }
    return binding;
}

// The count is shown only where there is a choice of pins, so a sharing with one share reads like
// a plain pin.
std::string DescribePins(const BindingPins& binding) {
    std::string sText =
        binding.pins.size() > 1 ? std::to_string(binding.nThreshold) + " of " : std::string();
    for (std::size_t n = 0; n < binding.pins.size(); ++n) {
        const Pin& pin = binding.pins[n];
        sText += (n > 0 ? ", " : "") + pin.sKind;
        if (!pin.sUrl.empty()) {
            sText += " " + pin.sUrl;
        }
        if (pin.sKind == "tpm2") {
            sText += pin.sPcrs.empty() ? " (no PCRs)" : " (PCRs " + pin.sPcrs + ")";
        }
    }
    return sText;
}

// ordered_json keeps the keys in the order they are added. A tpm2 pin sealed to no PCRs still gets
// "pcrs", as an empty string.
nlohmann::ordered_json PinsJson(const BindingPins& binding) {
    nlohmann::ordered_json pins = nlohmann::ordered_json::array();
    for (const Pin& pin : binding.pins) {
        nlohmann::ordered_json one = {{"pin", pin.sKind}};
        if (pin.sKind == "tang") {
            one["url"] = pin.sUrl;
        }
        if (pin.sKind == "tpm2") {
            one["pcrs"] = pin.sPcrs;
        }
        pins.push_back(std::move(one));
    }
    return {{"pins", std::move(pins)}, {"threshold", binding.nThreshold}};
}

} // namespace kirvo_cli
