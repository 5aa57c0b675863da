// A request whose work runs off the event loop: its client hears keep-alives until the
// answer comes, and every other client is served meanwhile.
#include "driver.h"
#include "errors.h"
#include "message/wire.h"
#include "server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace torbixd;

const std::string kVolume = "Volume{00000000-0000-0000-0000-00000000000d}";

// Covers take as long as the test says; access tests answer at once.
class SlowBackend final : public VolumeBackend {
public:
    explicit SlowBackend(std::shared_future<void> release) : m_release(std::move(release)) {}
    const char* Name() const override { return "slow"; }
    bool Encrypts() const override { return false; }
    std::string Summary() const override { return "for a test"; }
    std::optional<Refusal> AddKey(std::uint32_t, const SecureBytes&) override {
        return std::nullopt;
    }
    void RemoveKey(std::uint32_t) override {}
    FolderOutcome Cover(const FolderRequest&, const KeyStore&) override {
        Deferred deferred;
        deferred.work = [release = m_release]() -> Finished {
            release.wait();
            return Done{kirvo::ZYNTag_FolderCovered, "covered at last"};
        };
        return deferred;
    }
    FolderOutcome Uncover(const FolderRequest&) override { return Refusal{ERROR_NOT_FOUND, "no"}; }
    std::variant<std::uint8_t, Refusal> AccessTest(const std::string&, const KeyStore&) override {
        return std::uint8_t{kNotCovered};
    }

private:
    std::shared_future<void> m_release;
};

class Client {
public:
    explicit Client(const std::string& sPath) : m_nSocket(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sPath.c_str());
        m_bConnected =
            ::connect(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_nSocket); }
    bool Connected() const { return m_bConnected; }
    void Send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::send(m_nSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::vector<std::uint8_t> Receive(std::size_t nBytes) const {
        std::vector<std::uint8_t> bytes(nBytes);
        std::size_t nDone = 0;
        while (nDone < nBytes) {
            const ssize_t nGot = ::recv(m_nSocket, bytes.data() + nDone, nBytes - nDone, 0);
            if (nGot <= 0) {
                break;
            }
            nDone += static_cast<std::size_t>(nGot);
        }
        bytes.resize(nDone);
        return bytes;
    }

private:
    int m_nSocket;
    bool m_bConnected = false;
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
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Server>>(started))
        << std::get<std::string>(started);
    auto& pServer = std::get<std::unique_ptr<Server>>(started);
    std::thread loop([&] { pServer->Run(); });

    Client covering(sDir + "/devices/" + kVolume);
    ASSERT_TRUE(covering.Connected());
    covering.Send(Frame(kirvo::IOCTL_COVER_FOLDER, CoverInput()));
    const std::vector<std::uint8_t> kKeepAlive = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(covering.Receive(8), kKeepAlive);
    EXPECT_EQ(covering.Receive(8), kKeepAlive);

    // Meanwhile another client of the same volume is answered.
    Client other(sDir + "/devices/" + kVolume);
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

} // namespace
