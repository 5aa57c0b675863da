/*
 * Keeps one volume's running conversions in m_running and the last figures of ended ones in
 * m_ended. Follow enters a folder and wraps the deferred's finished callback, which moves the
 * entry from the first map to the second when the conversion ends; the queries read the maps in
 * between. The maps have no lock, so the calls and the callback must run on one thread.
 */
#include "driver/conversion_board.h"

#include "driver/folder_names.h"

#include <utility>

namespace torbixd {

void ConversionBoard::Follow(const std::string& sFolder, bool bCover, std::uint8_t nAnswerBefore,
                             std::shared_ptr<const Progress> pProgress, Deferred& deferred) {
    m_running[sFolder] = {bCover, nAnswerBefore, std::move(pProgress)};
    m_ended.erase(sFolder);
    // The callback set before is called untested, so it must exist, and the board must outlive the
    // deferred, which holds this.
    deferred.finished = [this, sFolder,
                         finished = std::move(deferred.finished)](const Finished& outcome) {
        const auto found = m_running.find(sFolder);
        if (found->second.pProgress) {
            // Read before the erase below, which destroys the entry.
            m_ended[sFolder] = {std::chrono::steady_clock::now(), StatusOf(sFolder, found->second)};
        }
        m_running.erase(found);
        finished(outcome);
    };
}

std::optional<std::uint8_t> ConversionBoard::AnswerBefore(const std::string& sFolder) const {
    for (const auto& [sRunning, running] : m_running) {
        if (Within(sFolder, sRunning)) {
            return running.nAnswerBefore;
        }
    }
    return std::nullopt;
}

bool ConversionBoard::Overlaps(const std::string& sFolder) const {
    for (const auto& [sRunning, running] : m_running) {
        if (Within(sFolder, sRunning) || Within(sRunning, sFolder)) {
            return true;
        }
    }
    return false;
}

std::vector<ConversionStatus> ConversionBoard::Statuses() {
    std::vector<ConversionStatus> statuses;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_ended.begin(); it != m_ended.end();) {
        // Old ends are dropped only when statuses are asked for; one exactly a minute old is still
        // listed.
        if (now - it->second.first > std::chrono::minutes(1)) {
            it = m_ended.erase(it);
        } else {
            statuses.push_back(it->second.second);
            ++it;
        }
    }
    for (const auto& [sFolder, running] : m_running) {
        if (running.pProgress) {
            statuses.push_back(StatusOf(sFolder, running));
        }
    }
    return statuses;
}

ConversionStatus ConversionBoard::StatusOf(const std::string& sFolder, const Running& running) {
    const Progress& progress = *running.pProgress;
    return {sFolder,
            running.bCover,
            progress.phase.load(),
            progress.nEntriesDone.load(),
            progress.nEntriesTotal.load(),
            progress.nBytesDone.load(),
            progress.nBytesTotal.load()};
}

} // namespace torbixd
