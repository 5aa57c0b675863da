// What a Clevis binding is bound to, read from its JWE's protected header: the pins and
// how many of them must answer. Nothing secret is in it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kirvo_cli {

struct Pin {
    std::string sKind; // "tang", "tpm2", or another pin as Clevis names it
    std::string sUrl;  // tang: the server
    std::string sPcrs; // tpm2: the PCRs sealed to, empty for none
};

struct BindingPins {
    std::vector<Pin> pins;
    std::size_t nThreshold = 1; // how many pins must answer
};

// The pins of a compact JWE as clevis encrypt writes it; none when it is not one.
std::optional<BindingPins> ReadPins(const std::string& sJwe);

// "2 of tang http://a, tang http://b, tpm2 (PCRs 7)", or "tang http://a" for one pin.
std::string DescribePins(const BindingPins& binding);
nlohmann::ordered_json PinsJson(const BindingPins& binding);

} // namespace kirvo_cli
