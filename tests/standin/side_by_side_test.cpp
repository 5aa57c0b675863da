// Derivations side by side: every piece runs once, however many at once, and no more run
// at once than asked; the bound never exceeds what was wanted nor falls below one.
#include "driver/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace torbixd;

namespace {

TEST(SideBySide, EveryPieceRunsOnceAndNoMoreAtOnceThanAsked) {
    for (const std::size_t nAtOnce : {1u, 3u, 8u}) {
        std::vector<std::atomic<int>> runs(7);
        std::atomic<int> nRunning{0};
        std::atomic<int> nMost{0};
        RunSideBySide(runs.size(), nAtOnce, [&](std::size_t n) {
            const int nNow = ++nRunning;
            for (int nSeen = nMost; nNow > nSeen && !nMost.compare_exchange_weak(nSeen, nNow);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++runs[n];
            --nRunning;
        });
        for (const auto& nRuns : runs) {
            EXPECT_EQ(nRuns, 1) << nAtOnce << " at once";
        }
        EXPECT_LE(nMost, static_cast<int>(nAtOnce));
        EXPECT_GE(nMost, 1);
    }
}

TEST(SideBySide, BoundIsBetweenOneAndTheWanted) {
    EXPECT_EQ(PiecesAtOnce(1, 256u << 20), 1u);
    EXPECT_LE(PiecesAtOnce(6, 256u << 20), 6u);
    EXPECT_GE(PiecesAtOnce(6, 256u << 20), 1u);
    // More memory a piece than any machine has: one at a time, which then says so itself.
    EXPECT_EQ(PiecesAtOnce(6, static_cast<std::size_t>(1) << 62), 1u);
}

} // namespace
