// The conversions of one volume, kept by its back end on the event loop: those running, by
// folder, so that no second one starts in or around them and AccessTest keeps its answer
// from before, and how each ended, kept a minute, so that a client asking for progress
// just after still sees it.
#pragma once

#include "conversion/progress.h"
#include "driver/volume_backend.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torbixd {

class ConversionBoard {
public:
    // Shows the conversion of the folder as running until deferred has finished; without
    // progress (a cover of an empty folder) it is not listed, only kept from overlaps.
    void Follow(const std::string& sFolder, bool bCover, std::uint8_t nAnswerBefore,
                std::shared_ptr<const Progress> pProgress, Deferred& deferred);
    // The AccessTest answer from before the conversion of the folder or one around it.
    std::optional<std::uint8_t> AnswerBefore(const std::string& sFolder) const;
    // Whether the folder, one around it or one in it is being converted.
    bool Overlaps(const std::string& sFolder) const;
    std::vector<ConversionStatus> Statuses();

private:
    struct Running {
        bool bCover;
        std::uint8_t nAnswerBefore;
        std::shared_ptr<const Progress> pProgress;
    };
    static ConversionStatus StatusOf(const std::string& sFolder, const Running& running);

    std::map<std::string, Running> m_running;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, ConversionStatus>>
        m_ended;
};

} // namespace torbixd
