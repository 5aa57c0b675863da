// The driver's model: answers one request on one device. Keys in guarded memory; each
// volume's covers are its back end's (backend.h).
#pragma once

#include "driver/key_store.h"
#include "driver/volume_backend.h"
#include "driver/worker_jobs.h"
#include "linux/win_api.h"

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torbixd {

struct Reply {
    DWORD nStatus = ERROR_SUCCESS;
    std::vector<std::uint8_t> output;
    // Not answered yet: the job whose end answers it (TakeFinished), else 0.
    std::uint64_t nPending = 0;
};

struct Volume {
    std::string sDevice;     // "Volume{GUID}", the socket name
    std::string sMountPoint; // for the log
    std::unique_ptr<VolumeBackend> backend;
};

// The control device when nVolume is kControlDevice, else that volume.
constexpr std::size_t kControlDevice = static_cast<std::size_t>(-1);

class Driver {
public:
    explicit Driver(std::vector<Volume> volumes);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver() { ForgetKeys(); }

    // Forgets every key, taking each out of every keyring torbixd put it in; a key that a
    // keyring keeps stays (logged).
    void ForgetKeys();

    Reply Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                 std::uint32_t nCapacity);

    // Readable when requests answered later are ready: TakeFinished names them, and
    // Finish gives each one's reply.
    int CompletionFd() const { return m_jobs.Fd(); }
    std::vector<std::uint64_t> TakeFinished();
    Reply Finish(std::uint64_t nJob);

    const std::vector<Volume>& Volumes() const { return m_volumes; }
    const std::string& DeviceName(std::size_t nDevice) const;

private:
    struct KeyAddition;

    Reply HandleKey(std::uint32_t nCode, std::span<const std::uint8_t> input);
    Reply ConversionProgress(std::span<const std::uint8_t> input, std::uint32_t nCapacity);
    Reply AddKey(std::uint32_t nNumber, std::span<const std::uint8_t> key);
    Finished PutKey(KeyAddition& addition);
    Reply HandleFolder(Volume& volume, std::uint32_t nCode, std::span<const std::uint8_t> input);
    bool RemoveKeyEverywhere(std::uint32_t nNumber);
    std::vector<std::uint32_t> DeleteKeys(const std::vector<std::uint32_t>& numbers);
    Reply Conclude(const std::string& sWhere, const char* pszWhat, const Finished& outcome);

    struct Pending {
        std::string sWhere;
        const char* pszWhat;
        // On the event loop once the work has returned: what the request is answered.
        std::function<Finished(const Finished&)> finish;
        std::optional<Finished> outcome; // once the work has returned
    };

    std::vector<Volume> m_volumes;
    KeyStore m_keys;
    // Numbers whose key some keyring may lack, since a keyring kept an old key or would not
    // give one up: adding the same key again puts it in anew.
    std::set<std::uint32_t> m_partialKeys;
    std::map<std::uint64_t, Pending> m_pending;
    // The key addition whose derivations run, else 0. Key commands are refused meanwhile.
    std::uint64_t m_nKeyJob = 0;
    // Last, so that it goes first: running work uses the volumes.
    Jobs m_jobs;
};

} // namespace torbixd
