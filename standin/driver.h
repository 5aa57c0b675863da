// The driver's model: answers one request on one device. Keys in memory; covers per
// volume, saved to the state directory before a change is acknowledged.
#pragma once

#include "covers.h"
#include "key_store.h"
#include "linux/win_api.h"
#include "state_directory.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torbixd {

// AccessTest answers, the one byte of ZYNTag_CoverInfo.
constexpr std::uint8_t kCoveredKeyLoaded = 0x00;
constexpr std::uint8_t kCoveredKeyMissing = 0x01;
constexpr std::uint8_t kNotCovered = 0x02;

struct Reply {
    DWORD nStatus = ERROR_SUCCESS;
    std::vector<std::uint8_t> output;
};

struct Volume {
    std::string sDevice;     // "Volume{GUID}", the socket name
    std::string sMountPoint; // for the log
    CoverMap covers;
};

// The control device when nVolume is kControlDevice, else that volume.
constexpr std::size_t kControlDevice = static_cast<std::size_t>(-1);

class Driver {
public:
    Driver(StateDirectory& state, std::vector<Volume> volumes);

    Reply Handle(std::size_t nDevice, std::uint32_t nCode, std::span<const std::uint8_t> input,
                 std::uint32_t nCapacity);

    const std::vector<Volume>& Volumes() const { return m_volumes; }
    const std::string& DeviceName(std::size_t nDevice) const;

private:
    Reply HandleKey(std::uint32_t nCode, std::span<const std::uint8_t> input);
    Reply HandleFolder(Volume& volume, std::uint32_t nCode, std::span<const std::uint8_t> input);
    Reply Commit(Volume& volume, CoverChange change, std::uint8_t nAnswerTag,
                 const std::string& sDone);

    StateDirectory& m_state;
    std::vector<Volume> m_volumes;
    KeyStore m_keys;
};

} // namespace torbixd
