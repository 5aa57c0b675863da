// The back end of a volume where no back end can encrypt: it is served, so that its
// devices exist and a folder there answers "not covered", but a cover is refused with
// ERROR_NOT_SUPPORTED and the reason, as a cover that protects nothing must never be
// answered "covered".
#pragma once

#include "driver/volume_backend.h"

#include <string>

namespace torbixd {

class RefusingBackend final : public VolumeBackend {
public:
    // sWhy: why the volume cannot encrypt and what would make it, said with every refusal.
    explicit RefusingBackend(std::string sWhy) : m_sWhy(std::move(sWhy)) {}

    const char* Name() const override { return "none"; }
    bool Encrypts() const override { return false; }
    std::string Summary() const override { return "covers are refused"; }
    FolderOutcome Cover(const FolderRequest& request, const KeyStore& keys) override;
    FolderOutcome Uncover(const FolderRequest& request) override;
    Result<std::uint8_t> AccessTest(const std::string& sFolder, const KeyStore& keys) override;

private:
    std::string m_sWhy;
};

} // namespace torbixd
