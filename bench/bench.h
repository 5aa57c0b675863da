// What the benchmarks share: a device that answers every request at once, the floor of a
// call on the same transport, and the comparisons written out as Markdown tables.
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

// The floor of one device call: bound the receive by the socket's timeout, connect, ask
// the peer's credentials, send the prepared request frame in one send, take the whole
// reply frame in one receive into reply (sized for it), close.
bool FloorCall(const std::string& socketPath, const Bytes& requestFrame, Bytes& reply);

// A request frame of the device protocol.
Bytes RequestFrame(std::uint32_t nCode, const Bytes& input, std::uint32_t nCapacity);

// What a comparison compares: the real time per iteration (lower is better), or a
// benchmark's counters "req_per_s" (higher is better) or "p99_us" (lower is better).
enum class Measure { Time, Rate, P99 };

// After the run: the median of subject's repetitions against baseline's, met when the
// ratio is at most target (for Rate, at least target). A comparison with a series name
// also becomes a point at x of that series' plot.
struct Comparison {
    std::string table;
    std::string subject;
    std::string baseline;
    double target;
    Measure measure = Measure::Time;
    std::string series = {};
    double x = 0;
};
void Compare(Comparison comparison);

// After the run: a table of the median of some counters over each benchmark's repetitions,
// each counter met when that median is at most its bound.
struct Figures {
    std::string table;
    std::vector<std::string> benchmarks;
    std::vector<std::pair<std::string, double>> bounds; // a counter and its bound
};
void Tabulate(Figures figures);

} // namespace kirvo::bench
