// The driver's model: answers one request on one device. Keys in guarded memory; each
// volume's covers are its back end's (backend.h).
#pragma once

#include "backend.h"
#include "key_store.h"
#include "linux/win_api.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace torbixd {

struct Reply {
    DWORD nStatus = ERROR_SUCCESS;
    std::vector<std::uint8_t> output;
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

    // Forgets every key, taking each out of every keyring torbixd put it in.
    void ForgetKeys();

    Reply Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                 std::uint32_t nCapacity);

    const std::vector<Volume>& Volumes() const { return m_volumes; }
    const std::string& DeviceName(std::size_t nDevice) const;

private:
    Reply HandleKey(std::uint32_t nCode, std::span<const std::uint8_t> input);
    Reply AddKey(std::uint32_t nNumber, std::span<const std::uint8_t> key);
    Reply HandleFolder(Volume& volume, std::uint32_t nCode, std::span<const std::uint8_t> input);
    void RemoveKeyEverywhere(std::uint32_t nNumber);

    std::vector<Volume> m_volumes;
    KeyStore m_keys;
};

} // namespace torbixd
