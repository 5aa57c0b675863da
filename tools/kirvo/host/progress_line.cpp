/*
 * Turns conversion figures into one line of text for a terminal of a given width. Each public
 * function builds several wordings of the same facts, longest first, and Fitted picks the first
 * that leaves the last column free. The functions keep no state, so the caller supplies the rate
 * and the elapsed time.
 */
#include "progress_line.h"

#include <cstdio>
#include <vector>

namespace kirvo_cli {
namespace {

using kirvo::ConversionPhase;

// The values must match the format as for printf, so strings go in as c_str(). Text beyond 255
// characters is cut.
std::string Format(const char* pszFormat, auto... values) {
    char szText[256];
    std::snprintf(szText, sizeof szText, pszFormat, values...);
    return szText;
}

std::string MiB(std::uint64_t nBytes) {
    return Format("%.1f", double(nBytes) / (1 << 20));
}

// Rounds to the nearest second: 89.6 becomes 90 and gives "1:30". Minutes do not roll over into
// hours, so 3661 gives "61:01".
std::string Duration(double nSeconds) {
    const auto nWhole = static_cast<long long>(nSeconds + 0.5);
    return Format("%lld:%02lld", nWhole / 60, nWhole % 60);
}

const char* PhaseName(ConversionPhase phase) {
    switch (phase) {
    case ConversionPhase::Measuring:
        return "measuring";
    case ConversionPhase::Copying:
        return "copying";
    case ConversionPhase::Flushing:
        return "flushing";
    case ConversionPhase::Swapping:
        return "swapping";
    case ConversionPhase::Removing:
        return "removing the old tree";
    case ConversionPhase::Done:
        return "done";
    case ConversionPhase::Cancelled:
        return "cancelled";
    }
    // Reached by a value outside the enum, which is possible because the phase is cast from a
    // received number.
    return "converting";
}

// The wordings must not be empty and must run from longest to shortest. Size in bytes serves as
// width, which holds for the ASCII texts used here. With 80 columns there is room for 79; with 0
// or 1 the result is empty.
std::string Fitted(const std::vector<std::string>& wordings, std::size_t nColumns) {
    const std::size_t nRoom = nColumns > 1 ? nColumns - 1 : 0;
    for (const std::string& sWording : wordings) {
        if (sWording.size() <= nRoom) {
            return sWording;
        }
    }
    return wordings.back().substr(0, nRoom);
}

} // namespace

std::string ProgressLine(const ProgressFigures& figures, double nCopyRate, std::size_t nColumns) {
    const std::string sPhase = PhaseName(figures.phase);
    // An unknown rate gives an empty string, which drops the rate from the wordings below.
    const std::string sRate =
        nCopyRate > 0 ? MiB(static_cast<std::uint64_t>(nCopyRate)) + " MiB/s" : std::string();
    if (figures.phase == ConversionPhase::Copying) {
        // The percentage is cut, not rounded: 999 of 1000 bytes shows 99%. With no bytes to copy,
        // the entries are counted instead, which avoids a division by zero.
        const std::string sPercent =
            figures.nBytesTotal > 0
                ? Format("%d%%", static_cast<int>(100.0 * double(figures.nBytesDone) /
                                                  double(figures.nBytesTotal)))
                : Format("%llu of %llu", static_cast<unsigned long long>(figures.nEntriesDone),
                         static_cast<unsigned long long>(figures.nEntriesTotal));
        std::string sLeft;
        // The comparison also keeps the unsigned subtraction from wrapping. With 200 MiB left at
        // 50 MiB a second, the time left is "0:04".
        if (nCopyRate > 0 && figures.nBytesTotal > figures.nBytesDone) {
            sLeft = Duration(double(figures.nBytesTotal - figures.nBytesDone) / nCopyRate);
        }
        const std::string sRateAndLeft = (sRate.empty() ? "" : ", " + sRate) +
                                         (sLeft.empty() ? "" : ", about " + sLeft + " left");
        return Fitted({Format("kirvo: copying %llu of %llu entries, %s of %s MiB",
                              static_cast<unsigned long long>(figures.nEntriesDone),
                              static_cast<unsigned long long>(figures.nEntriesTotal),
                              MiB(figures.nBytesDone).c_str(), MiB(figures.nBytesTotal).c_str()) +
                           sRateAndLeft,
                       "kirvo: copying " + MiB(figures.nBytesDone) + " of " +
                           MiB(figures.nBytesTotal) + " MiB" + sRateAndLeft,
                       "copying " + sPercent + (sRate.empty() ? "" : ", " + sRate) +
                           (sLeft.empty() ? "" : ", " + sLeft + " left"),
                       "copying " + sPercent, "copying"},
                      nColumns);
    }
    if (figures.phase == ConversionPhase::Measuring) {
        return Fitted({"kirvo: measuring the folder", "measuring"}, nColumns);
    }
    // Past the copy its rate stays as it was at the end.
    return Fitted({"kirvo: " + sPhase + "; copied " + MiB(figures.nBytesTotal) + " MiB" +
                       (sRate.empty() ? "" : " at " + sRate),
                   sPhase + (sRate.empty() ? "" : ", copied at " + sRate), sPhase},
                  nColumns);
}

std::string SummaryLine(const ProgressFigures& figures, double nSeconds, std::size_t nColumns) {
    const auto nEntries = static_cast<unsigned long long>(figures.nEntriesTotal);
    return Fitted({Format("kirvo: converted %llu entries, %s MiB in %s", nEntries,
                          MiB(figures.nBytesTotal).c_str(), Duration(nSeconds).c_str()),
                   Format("%llu entries, %s MiB, %s", nEntries, MiB(figures.nBytesTotal).c_str(),
                          Duration(nSeconds).c_str())},
                  nColumns);
}

} // namespace kirvo_cli
