// Why a call failed, from what the host can see for itself: the path, the library's trace
// of the call, the device directory, the system's last error where it has one, and the
// driver's own answer to a harmless question (AccessTest).
#pragma once

#include "failure.h"
#include "protocol/explanation.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kirvo_cli {

// The library's trace of one call, and the system's last error right after it (where the
// system keeps one for the host).
struct Traced {
    std::string sTrace;
    std::optional<std::uint32_t> lastError;
    // The torbixd that served when the call began (TorbixdInstance), where one did.
    std::optional<std::uint64_t> served;
};

// Checked before a folder command: a path that does not exist (unless bMayBeMissing) or
// is not a folder.
std::optional<Failure> CheckFolder(const std::string& sPath, bool bMayBeMissing);

// What torbixd told of this process's last refusal (IOCTL_EXPLAIN), where it answers:
// once the call reached the driver, its code and sentence are the reason, and the guesses
// below are made only without it.
using Told = std::optional<kirvo::Explanation>;

// add-key, del-key, delete-all-keys, after the export returned 0.
Failure KeyCommandFailure(const std::string& sCommand, const Traced& call, const Told& told);

// cover and uncover, after the export returned 0. accessTest asks the driver how a path
// stands (the code AccessTest returns), to tell why an uncover was refused.
Failure FolderCommandFailure(const std::string& sCommand, const std::string& sPath,
                             const Traced& call,
                             const std::function<std::int32_t(const std::string&)>& accessTest,
                             const Told& told);

// status, after AccessTest returned 253, 254 or 255.
Failure AccessTestFailure(std::int32_t nCode, const std::string& sPath, const Traced& call,
                          const Told& told);

} // namespace kirvo_cli
