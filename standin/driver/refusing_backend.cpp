/*
 * Gives fixed answers without looking at the folder or the keys: Cover and Uncover always refuse,
 * while AccessTest succeeds with "not covered" for whatever name it gets.
 */
#include "driver/refusing_backend.h"

#include "protocol/status_codes.h"

namespace torbixd {

FolderOutcome RefusingBackend::Cover(const FolderRequest&, const KeyStore&) {
    return Refusal{kirvo::status::ERROR_NOT_SUPPORTED, "the volume cannot encrypt: " + m_sWhy};
}

FolderOutcome RefusingBackend::Uncover(const FolderRequest&) {
    return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder has no cover of its own"};
}

Result<std::uint8_t> RefusingBackend::AccessTest(const std::string&, const KeyStore&) {
    return kirvo::ACCESS_TEST_NOT_COVERED;
}

} // namespace torbixd
