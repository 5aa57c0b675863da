// What the benchmarks share: a device that answers every request at once, a bare client
// of the same transport, and the comparisons written out as a Markdown table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kirvo::bench {

using Bytes = std::vector<std::uint8_t>;

// The device directory of this run (KIRVO_DEVICE_DIR), made on first use.
const std::string& DeviceDirectory();

// Serves \\.\NAME: every request gets the same successful reply. Keeps the input of the
// last request, so that a bare client can send exactly what the library sent.
class InstantDevice {
public:
    InstantDevice(const std::string& name, Bytes reply);
    ~InstantDevice();
    InstantDevice(const InstantDevice&) = delete;
    InstantDevice& operator=(const InstantDevice&) = delete;

    Bytes LastInput() const;
    std::uint32_t LastCode() const;
    std::uint32_t LastCapacity() const;

    struct State;

private:
    std::unique_ptr<State> m_pState;
};

// One device call without the library: connect to the socket, send the prepared request
// frame, read the reply frame, close. False when any step fails.
bool BareCall(const std::string& socketPath, const Bytes& requestFrame, Bytes& reply);

// A request frame of the device protocol.
Bytes RequestFrame(std::uint32_t nCode, const Bytes& input, std::uint32_t nCapacity);

// After the run: "subject" costs at most target times "baseline" (benchmark names).
void Compare(const std::string& table, const std::string& subject, const std::string& baseline,
             double target);

} // namespace kirvo::bench
