// While a cover or uncover waits in the library, kirvo asks torbixd how far its
// conversion of the folder is (IOCTL_CONVERSION_PROGRESS on TORBIX, a connection of its
// own) four times a second, and draws a line with the rate and the time left on
// standard error when that is a terminal. On Windows there is nothing to ask.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kirvo_cli {

struct ConversionTotals {
    std::uint64_t nEntries;
    std::uint64_t nBytes;
};

class ProgressWatch {
public:
    explicit ProgressWatch(const std::string& sPath);
    // Stops asking and clears the line.
    ~ProgressWatch();
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

    // After the call: asks once more, and gives the totals of the folder's conversion,
    // none when no conversion of it was seen (a folder without files, a records volume).
    std::optional<ConversionTotals> Finish();

    struct State;

private:
    std::unique_ptr<State> m_pState;
};

} // namespace kirvo_cli
