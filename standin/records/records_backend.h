// The records back end: a cover is a record in the volume's state files. It keeps the
// answers of a real driver but protects nothing: the files stay as they are on the disk.
#pragma once

#include "base/result.h"
#include "base/unique_fd.h"
#include "driver/volume_backend.h"
#include "state/covers.h"
#include "state/state_directory.h"

namespace torbixd {

class RecordsBackend final : public VolumeBackend {
public:
    // root: the volume's root folder, opened, where a client's own folders are looked up.
    RecordsBackend(StateDirectory& state, std::string sDevice, CoverMap covers, UniqueFd root);
    // Folds the changes of this run into the snapshot.
    ~RecordsBackend() override;
    RecordsBackend(const RecordsBackend&) = delete;
    RecordsBackend& operator=(const RecordsBackend&) = delete;

    const char* Name() const override { return "records"; }
    bool Encrypts() const override { return false; }
    std::string Summary() const override;
    FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) override;
    FolderOutcome Uncover(const FolderRequest& request) override;
    Result<std::uint8_t> AccessTest(const std::string& sFolder, const KeyStore& keys) override;

private:
    FolderOutcome Commit(CoverChange change, Done done);
    Result<void> CheckClient(const FolderRequest& request) const;

    StateDirectory& m_state;
    std::string m_sDevice;
    CoverMap m_covers;
    UniqueFd m_root;
};

} // namespace torbixd
