// The records back end changes its kept covers in place: a change whose save fails must
// leave them as they were, in memory as on disk.
#include "key_store.h"
#include "records_backend.h"
#include "state_directory.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

namespace torbixd {
namespace {

const std::string kVolume = "Volume{00000000-0000-5000-8000-000000000001}";

std::uint8_t Access(RecordsBackend& backend, const std::string& sFolder, const KeyStore& keys) {
    const auto answer = backend.AccessTest(sFolder, keys);
    return std::get<std::uint8_t>(answer);
}

TEST(RecordsBackendTest, ChangesWhoseSaveFailsAreUndone) {
    ASSERT_GE(sodium_init(), 0); // keys live in libsodium's guarded memory
    char szDir[] = "/tmp/kirvo-records-XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string root = szDir;
    auto opened = StateDirectory::Open(root + "/state");
    ASSERT_TRUE(std::holds_alternative<StateDirectory>(opened));
    const StateDirectory& state = std::get<StateDirectory>(opened);
    KeyStore keys;
    const std::uint8_t key[] = {'k'};
    keys.Put(1, key);
    keys.Put(2, key);
    RecordsBackend backend(state, kVolume, {});
    ASSERT_TRUE(std::holds_alternative<Done>(backend.Cover({"/a", 1, {}}, keys)));
    const std::uint8_t nCoveredLoaded = Access(backend, "/a", keys);
    const std::uint8_t nNotCovered = Access(backend, "/b", keys);
    ASSERT_NE(nCoveredLoaded, nNotCovered);

    // No directory to write in: every save fails from here on.
    std::filesystem::remove_all(root + "/state");
    EXPECT_TRUE(std::holds_alternative<Refusal>(backend.Cover({"/b", 1, {}}, keys)));
    EXPECT_EQ(Access(backend, "/b", keys), nNotCovered);
    EXPECT_TRUE(std::holds_alternative<Refusal>(backend.Cover({"/a", 2, {}}, keys)));
    EXPECT_TRUE(std::holds_alternative<Refusal>(backend.Uncover({"/a", 0, {}})));
    EXPECT_EQ(Access(backend, "/a", keys), nCoveredLoaded);
    EXPECT_EQ(backend.Summary(), "1 covers");
    // The cover of /a still names key 1, not 2: without key 1 its key is missing.
    keys.Erase(1);
    EXPECT_NE(Access(backend, "/a", keys), nCoveredLoaded);
    EXPECT_NE(Access(backend, "/a", keys), nNotCovered);
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace torbixd
