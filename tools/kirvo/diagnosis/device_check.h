// What a host can find out for itself about a driver device that did not open, and the
// system's last error after a failed call: the library exports neither.
#pragma once

#include "failure.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kirvo_cli {

// Why the device NAME (TORBIX, Volume{GUID}) cannot be used, as far as the host can see:
// on Linux the device directory and its socket (missing, not a socket, not allowed with
// its owner and mode, nobody listening). sMissingHint follows "no NAME in DIR: " when the
// socket is missing. None when nothing is wrong that the host can see.
std::optional<Failure> CheckDevice(const std::string& sName, const std::string& sMissingHint);

// The calling thread's last system error, where the system keeps one for the host to read
// (Windows); none on Linux, where the stand-in keeps it inside the library.
std::optional<std::uint32_t> LastSystemError();

} // namespace kirvo_cli
