/*
 * Asks the kernel in two steps whether a folder's files can be read in plain: first for the
 * folder's policy, then for the state of the key which that policy names.
 */
#include "fscrypt/folder_key.h"

#include <linux/fscrypt.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace torbixd {

Result<void> CheckFolderKeyPresent(int nFolder) {
    fscrypt_get_policy_ex_arg policy{};
    // The size is an input here: it tells the kernel how much room there is for the policy.
    policy.policy_size = sizeof policy.policy;
    if (ioctl(nFolder, FS_IOC_GET_ENCRYPTION_POLICY_EX, &policy) != 0) {
        // ENODATA means a folder without a policy; the other two, a filesystem without encryption.
        // Both count as not encrypted.
        if (errno == ENODATA || errno == ENOTTY || errno == EOPNOTSUPP) {
            return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder is not encrypted"};
        }
        return ErrnoRefusal(errno, "reading the folder's encryption policy");
    }
    if (policy.policy.version != FSCRYPT_POLICY_V2) {
        return Refusal{kirvo::status::ERROR_NOT_SUPPORTED,
                       "the folder's encryption policy is not version 2"};
    }
    fscrypt_get_key_status_arg status{};
    status.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(status.key_spec.u.identifier, policy.policy.v2.master_key_identifier,
                FSCRYPT_KEY_IDENTIFIER_SIZE);
    if (ioctl(nFolder, FS_IOC_GET_ENCRYPTION_KEY_STATUS, &status) != 0) {
        return ErrnoRefusal(errno, "reading the status of the folder's key");
    }
    // A key that is only partly removed is refused too, as new opens below the folder would fail.
    if (status.status != FSCRYPT_KEY_STATUS_PRESENT) {
        return Refusal{kirvo::status::ERROR_NOT_FOUND, "the folder's key is not loaded"};
    }
    return {};
}

} // namespace torbixd
