// The text of the progress line and of the summary after it, cut to a terminal's width.
#pragma once

#include "protocol/progress_record.h"

#include <cstddef>
#include <string>

namespace kirvo_cli {

struct ProgressFigures {
    kirvo::ConversionPhase phase;
    std::uint64_t nEntriesDone, nEntriesTotal, nBytesDone, nBytesTotal;
};

// The longest wording that fits in fewer than nColumns columns (the last column is left
// free, where a terminal would wrap), else the shortest cut to fit. nCopyRate in bytes a
// second, 0 while unknown.
std::string ProgressLine(const ProgressFigures& figures, double nCopyRate, std::size_t nColumns);

// "kirvo: converted 46 entries, 160.0 MiB in 0:02", cut the same way.
std::string SummaryLine(const ProgressFigures& figures, double nSeconds, std::size_t nColumns);

} // namespace kirvo_cli
