// The demo's steps: each either calls the library, whose result must be nExpected, or
// looks at the files, where an empty answer means it saw what it should.
#pragma once

#include "commands/calls.h"
#include "encrypted_volume.h"
#include "tmpfs_volume.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kirvo_cli {

struct Step {
    std::string sWhat;
    std::function<Report()> call;
    std::int32_t nExpected = 1;
    std::function<std::string()> check;
};

// "kirvo demo: LINE" on standard error, after what standard output holds so far.
void Narrate(const std::string& sLine);

// On a volume that torbixd encrypts: what encryption does to the files, around the calls.
std::vector<Step> EncryptedSteps(const Calls& calls, const EncryptedVolume& volume,
                                 const std::filesystem::path& folder);

// On a tmpfs that torbixd's gocryptfs back end encrypts: the cipher folder and the view.
std::vector<Step> GocryptfsSteps(const Calls& calls, const TmpfsVolume& volume,
                                 const std::filesystem::path& folder);

// On the records back end, which encrypts nothing: the calls alone.
std::vector<Step> RecordsSteps(const Calls& calls, const std::filesystem::path& folder);

} // namespace kirvo_cli
