// Which back end serves each attached volume.
#pragma once

#include "base/result.h"
#include "driver/volume_backend.h"
#include "service/options.h"
#include "service/volume_discovery.h"
#include "state/state_directory.h"

#include <memory>
#include <string>
#include <variant>

namespace torbixd {

struct ChosenBackend {
    std::unique_ptr<VolumeBackend> backend;
    std::string sWhy; // why it is this one, for the log
};

// The back end the choice asks for, or why the volume cannot be served (a forced fscrypt
// on a filesystem that cannot encrypt, a damaged state file for records). Auto serves a
// volume with fscrypt where it encrypts, else with one that refuses covers: records only
// when asked for by name.
MessageResult<ChosenBackend> ChooseBackend(const AttachedVolume& volume, BackendChoice choice,
                                           StateDirectory& state);

} // namespace torbixd
