// The state directory while a long change log is folded into the snapshot by a thread of
// its own: what the disk holds replays to the covers in memory at every moment, and
// records left aside by a crash are replayed and then folded.
#include "state/state_directory.h"
#include "state/state_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace torbixd;
namespace fs = std::filesystem;

namespace {

const std::string kVolume = "Volume{00000000-0000-0000-0000-000000000001}";

class StateDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/torbixd-state-XXXXXX";
        ASSERT_NE(::mkdtemp(szTemplate), nullptr);
        m_sPath = szTemplate;
    }
    void TearDown() override { fs::remove_all(m_sPath); }

    std::string File(const std::string& sSuffix) const { return m_sPath + "/" + kVolume + sSuffix; }
    void Write(const std::string& sSuffix, const std::string& sText) const {
        std::ofstream(File(sSuffix), std::ios::binary) << sText;
    }
    std::string Read(const std::string& sSuffix) const {
        std::ostringstream text;
        text << std::ifstream(File(sSuffix), std::ios::binary).rdbuf();
        return text.str();
    }

    std::string m_sPath;
};

CoverChange CoverOf(int nFolder, std::uint32_t nKey) {
    return {"/f" + std::to_string(nFolder), Cover{nKey, {}}};
}

TEST_F(StateDirectoryTest, DiskAgreesWithMemoryWhileALongJournalIsFolded) {
    CoverMap covers;
    {
        auto state = StateDirectory::Open(m_sPath);
        ASSERT_TRUE(state) << state.error();
        // Enough changes for three folds, each folder changed again and again, and one
        // folder uncovered after a fold set its cover aside.
        for (int n = 0; n < 3500; ++n) {
            ASSERT_TRUE(state->Record(kVolume, CoverOf(n % 700, 1 + n / 700), covers));
            if (n % 499 == 0) {
                auto loaded = state->Load(kVolume);
                ASSERT_TRUE(loaded) << loaded.error();
                ASSERT_EQ(*loaded, covers) << "after change " << n;
            }
        }
        ASSERT_TRUE(state->Record(kVolume, {"/f3", std::nullopt}, covers));
        auto loaded = state->Load(kVolume);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, covers);
        ASSERT_TRUE(state->Fold(kVolume, covers));
    }
    EXPECT_FALSE(fs::exists(File(".journal.old")));
    EXPECT_EQ(Read(".journal"), kChangeLogStart);
    EXPECT_EQ(Read(".covers"), FormatState(covers));
}

// A crash may leave records aside beside the change log: older ones, or (between the link
// and the rename) the change log's own. Either way they replay first.
TEST_F(StateDirectoryTest, RecordsLeftAsideReplayBeforeTheJournalAndAreFolded) {
    const std::string sOlder =
        std::string(kChangeLogStart) + FormatRecord(CoverOf(1, 1)) + FormatRecord(CoverOf(2, 1));
    const std::string sNewer = std::string(kChangeLogStart) + FormatRecord(CoverOf(1, 2)) +
                               FormatRecord({"/f2", std::nullopt});
    const CoverMap expected = {{"/f1", Cover{2, {}}}};
    for (const auto& [sAside, sChangeLog] :
         {std::pair{sOlder, sNewer}, std::pair{sNewer, sNewer}}) {
        Write(".journal.old", sAside);
        Write(".journal", sChangeLog);
        {
            auto state = StateDirectory::Open(m_sPath);
            ASSERT_TRUE(state) << state.error();
            auto loaded = state->Load(kVolume);
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(*loaded, expected);
            ASSERT_TRUE(state->Fold(kVolume, *loaded));
        }
        EXPECT_FALSE(fs::exists(File(".journal.old")));
        auto state = StateDirectory::Open(m_sPath);
        ASSERT_TRUE(state) << state.error();
        auto again = state->Load(kVolume);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, expected);
        fs::remove(File(".covers"));
    }
}

} // namespace
