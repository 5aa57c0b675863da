// While a cover or uncover waits in the library, kirvo asks torbixd how far its
// conversion of the folder is (IOCTL_CONVERSION_PROGRESS on TORBIX, a connection of its
// own, each wait bounded as the library's) four times a second, and when standard error
// is a terminal keeps one line there that fits its width: the phase, and while copying
// the figures, the rate and the time left. An ending signal meanwhile hangs up the
// library's call and says whether torbixd cancels the conversion or completes it. On
// Windows there is nothing to ask.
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
    // When the call succeeded and the line was drawn, one summary line takes its place.
    std::optional<ConversionTotals> Finish(bool bSucceeded);

    struct State;

private:
    std::unique_ptr<State> m_pState;
};

} // namespace kirvo_cli
