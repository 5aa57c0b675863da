/*
 * Wraps the kernel's fscrypt ioctls so that each call returns 0 or an errno value. AddKey puts a
 * master key into the filesystem's keyring and hands back the identifier the kernel computed;
 * SetPolicy binds a directory to that identifier, and RemoveKey takes the key out by it. GetPolicy
 * reads what a directory is bound to, and its result can go straight into GetKeyStatus. Nothing is
 * remembered between calls.
 */
#include "fscrypt/kernel_calls.h"

#include <linux/fscrypt.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace torbixd {
namespace {

// Repeats a call that a signal interrupted, and turns errno into the return value at once, before
// a later call can change it.
int Ioctl(int nFile, unsigned long nRequest, void* pArgument) {
    int nResult = 0;
    do {
        nResult = ::ioctl(nFile, nRequest, pArgument);
    } while (nResult < 0 && errno == EINTR);
    return nResult < 0 ? errno : 0;
}

// Kind None also takes the identifier branch, so the policy passed in must be one that names a
// key.
void SetSpecifier(fscrypt_key_specifier& specifier, const FolderPolicy& policy) {
    if (policy.kind == FolderPolicy::Kind::Version1) {
        specifier.type = FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR;
        std::memcpy(specifier.u.descriptor, policy.descriptor.data(), policy.descriptor.size());
    } else {
        specifier.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
        std::memcpy(specifier.u.identifier, policy.identifier.data(), policy.identifier.size());
    }
}

} // namespace

int GetVolumeSalt(int nFile, VolumeSalt& salt) {
    return Ioctl(nFile, FS_IOC_GET_ENCRYPTION_PWSALT, salt.data());
}

// The policy is reset first, so after a failure it reads as None. Only a return of 0 together with
// None means that the file is not encrypted.
int GetPolicy(int nFile, FolderPolicy& policy) {
    policy = FolderPolicy{};
    fscrypt_get_policy_ex_arg argument{};
    // Tells the kernel how much room there is; it refuses a policy that would not fit.
    argument.policy_size = sizeof argument.policy;
    const int nError = Ioctl(nFile, FS_IOC_GET_ENCRYPTION_POLICY_EX, &argument);
    if (nError == ENODATA) {
        return 0; // not encrypted
    }
    if (nError != 0) {
        return nError;
    }
    // The version is the first byte of both policy layouts, so it can be read before the union
    // member is chosen.
    const std::uint8_t nVersion = argument.policy.version;
    if (nVersion == FSCRYPT_POLICY_V2) {
        const fscrypt_policy_v2& v2 = argument.policy.v2;
        policy.kind = FolderPolicy::Kind::Version2;
        std::memcpy(policy.identifier.data(), v2.master_key_identifier, policy.identifier.size());
    } else {
        policy.kind = FolderPolicy::Kind::Version1;
        std::memcpy(policy.descriptor.data(), argument.policy.v1.master_key_descriptor,
                    policy.descriptor.size());
    }
    return 0;
}

// The key has to be added first: without CAP_FOWNER the kernel refuses a v2 policy whose key the
// caller has not added.
int SetPolicy(int nDirectory, const KeyIdentifier& identifier) {
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    // Encrypted names are padded to multiples of 32 bytes to blur their length: a 5-byte name
    // takes 32, a 40-byte one 64.
    policy.flags = FSCRYPT_POLICY_FLAGS_PAD_32;
    std::memcpy(policy.master_key_identifier, identifier.data(), identifier.size());
    return Ioctl(nDirectory, FS_IOC_SET_ENCRYPTION_POLICY, &policy);
}

int AddKey(int nFile, const SecureBytes& masterKey, KeyIdentifier& identifier) {
    // The argument carries the key, so it lives in guarded memory too.
    SecureBytes buffer(sizeof(fscrypt_add_key_arg) + masterKey.Size());
    if (!buffer.Valid()) {
        return ENOMEM;
    }
    std::memset(buffer.Data(), 0, buffer.Size());
    auto* pArgument = new (buffer.Data()) fscrypt_add_key_arg{};
    pArgument->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    pArgument->raw_size = static_cast<__u32>(masterKey.Size());
    // The kernel reads the raw key directly behind the fixed struct, hence one buffer for both: a
    // 64-byte key starts at sizeof(fscrypt_add_key_arg) and fills the rest.
    std::memcpy(buffer.Data() + sizeof(fscrypt_add_key_arg), masterKey.Data(), masterKey.Size());
    const int nError = Ioctl(nFile, FS_IOC_ADD_ENCRYPTION_KEY, pArgument);
    if (nError == 0) {
        std::memcpy(identifier.data(), pArgument->key_spec.u.identifier, identifier.size());
    }
    return nError;
}

int RemoveKey(int nFile, const KeyIdentifier& identifier, bool& bFilesBusy) {
    fscrypt_remove_key_arg argument{};
    argument.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(argument.key_spec.u.identifier, identifier.data(), identifier.size());
    int nError = Ioctl(nFile, FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS, &argument);
    if (nError == EACCES || nError == EPERM) {
        // Without CAP_SYS_ADMIN only this user's claim can go.
        nError = Ioctl(nFile, FS_IOC_REMOVE_ENCRYPTION_KEY, &argument);
    }
    // A return of 0 with bFilesBusy set is a removal that has not finished.
    bFilesBusy =
        nError == 0 && (argument.removal_status_flags & FSCRYPT_KEY_REMOVAL_STATUS_FLAG_FILES_BUSY);
    return nError;
}

int GetKeyStatus(int nFile, const FolderPolicy& policy, KeyStatus& status) {
    fscrypt_get_key_status_arg argument{};
    SetSpecifier(argument.key_spec, policy);
    const int nError = Ioctl(nFile, FS_IOC_GET_ENCRYPTION_KEY_STATUS, &argument);
    if (nError != 0) {
        return nError;
    }
    status = argument.status == FSCRYPT_KEY_STATUS_PRESENT                ? KeyStatus::Present
             : argument.status == FSCRYPT_KEY_STATUS_INCOMPLETELY_REMOVED ? KeyStatus::PartlyRemoved
                                                                          : KeyStatus::Absent;
    return 0;
}

} // namespace torbixd
