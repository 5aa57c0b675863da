// A request whose work runs off the event loop: its client hears keep-alives until the
// answer comes, and every other client is served meanwhile.
#include "protocol/status_codes.h"
#include "driver/dispatch.h"
#include "hex.h"
#include "loop/server.h"
#include "protocol/wire.h"
#include "raw_client.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace {

using namespace torbixd;
using namespace kirvo::status;
using standin_test::Hex;
using standin_test::kKeyHash1;
using standin_test::RawClient;
using Bytes = std::vector<std::uint8_t>;

const std::string kVolume = "Volume{00000000-0000-0000-0000-00000000000d}";

// Covers take as long as the test says; access tests answer at once.
class SlowBackend final : public VolumeBackend {
public:
    explicit SlowBackend(std::shared_future<void> release) : m_release(std::move(release)) {}
    const char* Name() const override { return "slow"; }
    bool Encrypts() const override { return false; }
    std::string Summary() const override { return "for a test"; }
    FolderOutcome Cover(const FolderRequest&, const KeyStore&) override {
        Deferred deferred;
        deferred.work = [release = m_release]() -> Finished {
            release.wait();
            return Done{kirvo::ZYNTag_FolderCovered, "covered at last"};
        };
        return deferred;
    }
    FolderOutcome Uncover(const FolderRequest&) override { return Refusal{ERROR_NOT_FOUND, "no"}; }
    Result<std::uint8_t> AccessTest(const std::string&, const KeyStore&) override {
        return std::uint8_t{kirvo::ACCESS_TEST_NOT_COVERED};
    }

private:
    std::shared_future<void> m_release;
};

// A request frame: code, input length, capacity 16, input.
std::vector<std::uint8_t> Frame(std::uint32_t nCode, const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> frame;
    for (const std::uint32_t nValue : {nCode, static_cast<std::uint32_t>(input.size()), 16u}) {
        for (int i = 0; i < 4; ++i) {
            frame.push_back(static_cast<std::uint8_t>(nValue >> (8 * i)));
        }
    }
    frame.insert(frame.end(), input.begin(), input.end());
    return frame;
}

// ZYNTag_FolderName "/a" and ZYNTag_NormalHash of key 1, as the library sends them.
std::vector<std::uint8_t> CoverInput() {
    std::vector<std::uint8_t> input = {0x04, 0x00, 0x15, '/', 0, 'a', 0,
                                       0x24, 0x00, 0x17, 1,   0, 0,   0};
    input.resize(input.size() + 28, 0);
    input.insert(input.end(), {0xFE, 0, 0, 0});
    return input;
}

std::vector<std::uint8_t> AccessInput() {
    return {0x04, 0x00, 0x15, '/', 0, 'b', 0};
}

TEST(DeferredReply, KeepAlivesUntilTheAnswerAndOtherClientsServedMeanwhile) {
    std::string sDir = (std::filesystem::temp_directory_path() / "kirvo-deferred-XXXXXX").string();
    ASSERT_NE(::mkdtemp(sDir.data()), nullptr);
    std::promise<void> release;
    std::vector<Volume> volumes;
    volumes.push_back({kVolume, "/", std::make_unique<SlowBackend>(release.get_future().share())});
    Driver driver(std::move(volumes));
    auto started =
        Server::Start(sDir + "/devices", {{::geteuid(), std::nullopt}, std::nullopt}, driver);
    ASSERT_TRUE(started) << started.error();
    auto& pServer = *started;
    std::thread loop([&] { pServer->Run(); });

    RawClient covering(sDir + "/devices/" + kVolume);
    ASSERT_TRUE(covering.Connected());
    covering.Send(Frame(kirvo::IOCTL_COVER_FOLDER, CoverInput()));
    const std::vector<std::uint8_t> kKeepAlive = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(covering.Receive(8), kKeepAlive);
    EXPECT_EQ(covering.Receive(8), kKeepAlive);

    // Meanwhile another client of the same volume is answered.
    RawClient other(sDir + "/devices/" + kVolume);
    other.Send(Frame(kirvo::IOCTL_ACCESS_TEST, AccessInput()));
    EXPECT_EQ(other.Receive(12),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 4, 0, 0, 0, 0x01, 0x00, 0x26, 0x02}));

    release.set_value();
    EXPECT_EQ(covering.Receive(11),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x1C}));

    pServer->Stop();
    loop.join();
    std::filesystem::remove_all(sDir);
}

// Keys that take as long to derive as the test says, and that the volume keeps while told
// to; access tests answer from the driver's model of keys.
class KeyBackend final : public VolumeBackend {
public:
    explicit KeyBackend(std::shared_future<void> release) : m_release(std::move(release)) {}
    const char* Name() const override { return "keys"; }
    bool Encrypts() const override { return false; }
    std::string Summary() const override { return "for a test"; }
    bool TakesKeys() const override { return true; }
    Result<SecureBytes> DeriveKey(std::uint32_t, const SecureBytes& keyString) const override {
        m_release.wait();
        ++nDerived;
        return SecureBytes(keyString.Bytes());
    }
    Result<void> AddKey(std::uint32_t, const SecureBytes&, const KeyFit&) override {
        addedOn = std::this_thread::get_id();
        return {};
    }
    Removal RemoveKey(std::uint32_t) override { return bKeepKeys ? Removal::Kept : Removal::Gone; }
    FolderOutcome Cover(const FolderRequest&, const KeyStore&) override {
        return Refusal{ERROR_NOT_FOUND, "no"};
    }
    FolderOutcome Uncover(const FolderRequest&) override { return Refusal{ERROR_NOT_FOUND, "no"}; }
    // Holds the event loop while the gate is shut, when one is given.
    Result<std::uint8_t> AccessTest(const std::string&, const KeyStore& keys) override {
        if (accessGate.valid()) {
            bInAccessTest = true;
            accessGate.wait();
        }
        return keys.Has(1) ? kirvo::ACCESS_TEST_KEY_LOADED : kirvo::ACCESS_TEST_KEY_NOT_LOADED;
    }

    mutable std::atomic<int> nDerived{0};
    std::atomic<std::thread::id> addedOn;
    std::atomic<bool> bKeepKeys{false};
    std::shared_future<void> accessGate;
    std::atomic<bool> bInAccessTest{false};

private:
    std::shared_future<void> m_release;
};

// torbixd's driver and server on their own thread, for one volume.
class Served {
public:
    explicit Served(std::unique_ptr<VolumeBackend> backend)
        : m_sDir((std::filesystem::temp_directory_path() / "kirvo-deferred-XXXXXX").string()) {
        if (sodium_init() < 0 || ::mkdtemp(m_sDir.data()) == nullptr) {
            return;
        }
        std::vector<Volume> volumes;
        volumes.push_back({kVolume, "/", std::move(backend)});
        m_pDriver = std::make_unique<Driver>(std::move(volumes));
        auto started = Server::Start(m_sDir + "/devices",
                                     {{::geteuid(), std::nullopt}, std::nullopt}, *m_pDriver);
        if (started) {
            m_pServer = std::move(*started);
            m_loop = std::thread([this] { m_pServer->Run(); });
        }
    }
    ~Served() {
        if (m_pServer) {
            m_pServer->Stop();
            m_loop.join();
        }
        m_pServer.reset();
        m_pDriver.reset();
        std::filesystem::remove_all(m_sDir);
    }
    bool Running() const { return m_pServer != nullptr; }
    std::thread::id LoopThread() const { return m_loop.get_id(); }
    std::string Control() const { return m_sDir + "/devices/TORBIX"; }
    std::string VolumeSocket() const { return m_sDir + "/devices/" + kVolume; }

private:
    std::string m_sDir;
    std::unique_ptr<Driver> m_pDriver;
    std::unique_ptr<Server> m_pServer;
    std::thread m_loop;
};

const std::string kAddKey = "10C00083 2D000000 C8000000 " + kKeyHash1 + "03 00 11 616263";
const std::string kAddOtherKey = "10C00083 2D000000 C8000000 " + kKeyHash1 + "03 00 11 78797A";
const std::string kDelKey = "14C00083 27000000 C8000000 " + kKeyHash1;
const std::string kDeleteAll = "1CC00083 00000000 C8000000";
const std::string kKeepAlive = "FFFFFFFF 00000000";

// The reply after any keep-alives, and how many came before it.
std::vector<std::uint8_t> ReplyAfterKeepAlives(const RawClient& client, std::size_t nReply,
                                               int& nKeepAlives) {
    nKeepAlives = 0;
    for (;;) {
        std::vector<std::uint8_t> header = client.Receive(8);
        if (header != Hex(kKeepAlive)) {
            const std::vector<std::uint8_t> rest = client.Receive(nReply - header.size());
            header.insert(header.end(), rest.begin(), rest.end());
            return header;
        }
        ++nKeepAlives;
    }
}

std::vector<std::uint8_t> Ask(const std::string& sDevice, const std::vector<std::uint8_t>& frame,
                              std::size_t nReply) {
    const RawClient client(sDevice);
    client.Send(frame);
    int nKeepAlives = 0;
    return ReplyAfterKeepAlives(client, nReply, nKeepAlives);
}

TEST(DeferredReply, AKeyIsDerivedOffTheLoopAndPutInOnItWhileOthersAreServed) {
    std::promise<void> release;
    auto pBackend = std::make_unique<KeyBackend>(release.get_future().share());
    KeyBackend& backend = *pBackend;
    const Served served(std::move(pBackend));
    ASSERT_TRUE(served.Running());

    const RawClient adding(served.Control());
    ASSERT_TRUE(adding.Connected());
    adding.Send(Hex(kAddKey));
    EXPECT_EQ(adding.Receive(8), Hex(kKeepAlive));
    EXPECT_EQ(adding.Receive(8), Hex(kKeepAlive));

    // Answered while the key derives, from the model as it was: the key is not in yet.
    EXPECT_EQ(Ask(served.VolumeSocket(), Frame(kirvo::IOCTL_ACCESS_TEST, AccessInput()), 12),
              Hex("00000000 04000000 01002601"));
    // Another key command meanwhile is refused as busy (170), and changes nothing.
    for (const std::string& sFrame : {kAddOtherKey, kDelKey, kDeleteAll}) {
        EXPECT_EQ(Ask(served.Control(), Hex(sFrame), 8), Hex("AA000000 00000000")) << sFrame;
    }

    release.set_value();
    int nKeepAlives = 0;
    EXPECT_EQ(ReplyAfterKeepAlives(adding, 11, nKeepAlives), Hex("00000000 03000000 000013"));
    EXPECT_EQ(backend.addedOn.load(), served.LoopThread()) << "the key goes in on the event loop";
    EXPECT_EQ(Ask(served.VolumeSocket(), Frame(kirvo::IOCTL_ACCESS_TEST, AccessInput()), 12),
              Hex("00000000 04000000 01002600"));
    EXPECT_EQ(Ask(served.Control(), Hex(kDelKey), 11), Hex("00000000 03000000 000014"));
}

// A key that a keyring will not give up stays loaded, and the delete says so, so that a
// later one tries again.
TEST(DeferredReply, AKeyThatAKeyringKeepsStaysLoaded) {
    std::promise<void> release;
    release.set_value();
    auto pBackend = std::make_unique<KeyBackend>(release.get_future().share());
    KeyBackend& backend = *pBackend;
    const Served served(std::move(pBackend));
    ASSERT_TRUE(served.Running());
    const auto access = [&served] {
        return Ask(served.VolumeSocket(), Frame(kirvo::IOCTL_ACCESS_TEST, AccessInput()), 12);
    };
    const std::vector<std::uint8_t> kLoaded = Hex("00000000 04000000 01002600");

    ASSERT_EQ(Ask(served.Control(), Hex(kAddKey), 11), Hex("00000000 03000000 000013"));
    backend.bKeepKeys = true;
    for (const std::string& sFrame : {kDelKey, kDeleteAll, kAddOtherKey}) {
        EXPECT_EQ(Ask(served.Control(), Hex(sFrame), 8), Hex("1F000000 00000000")) << sFrame;
        EXPECT_EQ(access(), kLoaded) << sFrame;
    }
    backend.bKeepKeys = false;
    EXPECT_EQ(Ask(served.Control(), Hex(kDelKey), 11), Hex("00000000 03000000 000014"));
    EXPECT_EQ(Ask(served.Control(), Hex(kDelKey), 8), Hex("90040000 00000000"));
    EXPECT_EQ(access(), Hex("00000000 04000000 01002601"));
}

// A key check derives and changes nothing; what it derived serves the add-key of the same
// key that follows it, and nothing else: another key, or the same after another key
// command, is derived anew.
TEST(DeferredReply, AKeyCheckIsDerivedOnceForTheAddKeyThatFollowsIt) {
    std::promise<void> release;
    release.set_value();
    auto pBackend = std::make_unique<KeyBackend>(release.get_future().share());
    KeyBackend& backend = *pBackend;
    const Served served(std::move(pBackend));
    ASSERT_TRUE(served.Running());
    const auto check = [&served](const char* pszKey) {
        return Ask(
            served.Control(),
            Hex(std::string("88C00083 2D000000 0A000000 ") + kKeyHash1 + "03 00 11 " + pszKey), 18);
    };
    const std::vector<std::uint8_t> kAdded = Hex("00000000 03000000 000013");
    const std::vector<std::uint8_t> kReplaced = Hex("00000000 03000000 000012");

    EXPECT_EQ(check("616263"), Hex("00000000 0A000000 00 00 00000000 00000000"));
    EXPECT_EQ(Ask(served.Control(), Hex(kDelKey), 8), Hex("90040000 00000000"))
        << "the check added nothing";
    EXPECT_EQ(check("616263"), Hex("00000000 0A000000 00 00 00000000 00000000"));
    EXPECT_EQ(Ask(served.Control(), Hex(kAddKey), 11), kAdded);
    EXPECT_EQ(backend.nDerived, 2) << "the add-key took the check's derivation";

    EXPECT_EQ(check("616263"), Hex("00000000 0A000000 01 01 00000000 00000000"));
    EXPECT_EQ(check("78797A"), Hex("00000000 0A000000 01 02 00000000 00000000"));
    EXPECT_EQ(Ask(served.Control(), Hex(kAddKey), 11), kReplaced) << "the key held, at once";
    EXPECT_EQ(backend.nDerived, 4);
    EXPECT_EQ(Ask(served.Control(), Hex(kAddOtherKey), 11), kReplaced);
    EXPECT_EQ(backend.nDerived, 5) << "another key than the one checked is derived";
}

// A client whose wait would never end fails the test instead of hanging it.
void BoundWaits(const RawClient& client) {
    const timeval limit{15, 0};
    ::setsockopt(client.Socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// After an answer that came later, the same connection goes on: requests sent after it,
// and requests sent with it, are each answered, in order.
TEST(DeferredReply, AConnectionGoesOnAfterAnAnswerThatCameLater) {
    std::promise<void> release;
    const Served served(std::make_unique<SlowBackend>(release.get_future().share()));
    ASSERT_TRUE(served.Running());
    const Bytes kCovered = {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x1C};
    const Bytes kNotCoveredAnswer = Hex("00000000 04000000 01002602");
    const Bytes cover = Frame(kirvo::IOCTL_COVER_FOLDER, CoverInput());
    const Bytes access = Frame(kirvo::IOCTL_ACCESS_TEST, AccessInput());

    const RawClient client(served.VolumeSocket());
    BoundWaits(client);
    client.Send(cover);
    EXPECT_EQ(client.Receive(8), Hex(kKeepAlive));
    release.set_value();
    int nKeepAlives = 0;
    ASSERT_EQ(ReplyAfterKeepAlives(client, 11, nKeepAlives), kCovered);
    // Sent once the answer is in.
    client.Send(access);
    EXPECT_EQ(client.Receive(12), kNotCoveredAnswer);
    // Sent together, another answer that comes later among them.
    Bytes three = access;
    three.insert(three.end(), cover.begin(), cover.end());
    three.insert(three.end(), access.begin(), access.end());
    client.Send(three);
    EXPECT_EQ(client.Receive(12), kNotCoveredAnswer);
    EXPECT_EQ(ReplyAfterKeepAlives(client, 11, nKeepAlives), kCovered);
    EXPECT_EQ(client.Receive(12), kNotCoveredAnswer);
    // And once more after the second answer that came later.
    client.Send(access);
    EXPECT_EQ(client.Receive(12), kNotCoveredAnswer);
}

// A request whose client hung up before torbixd came to it is dropped, never carried out:
// the event loop is held while a client sends a delete and leaves, and the key stays. The
// client is new (its hang-up is seen before its first turn) or served once already (seen
// in the turn epoll reports it for).
TEST(DeferredReply, ARequestWhoseClientHasGoneIsNeverCarriedOut) {
    std::promise<void> release;
    release.set_value();
    auto pBackend = std::make_unique<KeyBackend>(release.get_future().share());
    KeyBackend& backend = *pBackend;
    const Served served(std::move(pBackend));
    ASSERT_TRUE(served.Running());
    ASSERT_EQ(Ask(served.Control(), Hex(kAddKey), 11), Hex("00000000 03000000 000013"));

    for (const bool bServedBefore : {false, true}) {
        SCOPED_TRACE(bServedBefore ? "a client served before" : "a new client");
        std::optional<RawClient> leaving;
        if (bServedBefore) {
            leaving.emplace(served.Control());
            leaving->Send(Hex("00C00083 00000000 C8000000"));
            ASSERT_EQ(leaving->Receive(8), Hex("01000000 00000000"));
        }
        std::promise<void> gate;
        backend.bInAccessTest = false;
        backend.accessGate = gate.get_future().share(); // the loop is idle: nobody reads it
        const RawClient holding(served.VolumeSocket());
        BoundWaits(holding);
        holding.Send(Frame(kirvo::IOCTL_ACCESS_TEST, AccessInput()));
        while (!backend.bInAccessTest) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!bServedBefore) {
            leaving.emplace(served.Control());
        }
        ASSERT_TRUE(leaving->Connected());
        leaving->Send(Hex(kDelKey));
        leaving.reset();
        gate.set_value();
        EXPECT_EQ(holding.Receive(12), Hex("00000000 04000000 01002600"));
        EXPECT_EQ(Ask(served.VolumeSocket(), Frame(kirvo::IOCTL_ACCESS_TEST, AccessInput()), 12),
                  Hex("00000000 04000000 01002600"))
            << "the delete of a client that had gone was carried out";
    }
}

} // namespace
