// Requests for torbixd's driver as the library frames them, and the wait for its answer,
// for the benchmarks that drive it in their own process.
#pragma once

#include "bench.h"
#include "driver/dispatch.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kirvo::bench {

// The benchmarks ask as root, whom every folder is open to.
inline const torbixd::Peer kRoot{0, 0};

// An add of the key string under the number, or with an empty one a delete.
Bytes KeyRequest(const std::string& sKey, std::uint32_t nNumber = 1);
// A cover (with key 1) or an uncover of the folder, named below the volume root.
Bytes FolderRequest(const std::string& sFolder, bool bCover);
// The driver's answer once its work is done, waited for as the event loop waits.
torbixd::Reply Settle(torbixd::Driver& driver, torbixd::Reply reply);

// A key command (an add or delete of a KeyRequest) to the control device, settled.
torbixd::Reply AskKey(torbixd::Driver& driver, std::uint32_t nCode, const Bytes& request);
// A cover or uncover of the folder on the driver's nVolume-th volume, settled.
torbixd::Reply Cover(torbixd::Driver& driver, const std::string& sFolder, bool bCover,
                     std::size_t nVolume = 0);

} // namespace kirvo::bench
