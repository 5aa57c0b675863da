// The records back end: a cover is a line in the volume's state file. It keeps the
// answers of a real driver but protects nothing: the files stay as they are on the disk.
#pragma once

#include "backend.h"
#include "covers.h"
#include "state_directory.h"

namespace torbixd {

class RecordsBackend final : public VolumeBackend {
public:
    RecordsBackend(const StateDirectory& state, std::string sDevice, CoverMap covers);

    const char* Name() const override { return "records"; }
    std::string Summary() const override;
    std::optional<Refusal> AddKey(std::uint32_t, const SecureBytes&) override { return {}; }
    void RemoveKey(std::uint32_t) override {}
    FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) override;
    FolderOutcome Uncover(const FolderRequest& request) override;
    std::variant<std::uint8_t, Refusal> AccessTest(const std::string& sFolder,
                                                   const KeyStore& keys) override;

private:
    FolderOutcome Commit(CoverMap covers, Done done);

    const StateDirectory& m_state;
    std::string m_sDevice;
    CoverMap m_covers;
};

} // namespace torbixd
