/*
 * Gives the name and a short meaning for the system error codes kirvo can explain. Both lookups go
 * through Find into one fixed table, so a code has a name exactly when it has a meaning of its
 * own. For an unknown code ErrorName gives none, while ErrorMeaning still gives a sentence that
 * can be printed.
 */
#include "system_errors.h"

#include <array>

namespace kirvo_cli {
namespace {

struct KnownError {
    std::uint32_t nCode;
    const char* pszName;
    const char* pszMeaning;
};

// Each entry has to spell out KnownError, since the array's type and length are deduced from them.
// The order does not matter to Find, but of a code listed twice only the first entry would be
// used.
constexpr std::array kKnownErrors = {
    KnownError{1, "ERROR_INVALID_FUNCTION", "the device does not take this request"},
    KnownError{kErrorFileNotFound, "ERROR_FILE_NOT_FOUND", "no such file"},
    KnownError{kErrorPathNotFound, "ERROR_PATH_NOT_FOUND", "no such folder"},
    KnownError{kErrorAccessDenied, "ERROR_ACCESS_DENIED", "not allowed"},
    KnownError{6, "ERROR_INVALID_HANDLE", "the device is not open"},
    KnownError{8, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
    KnownError{kErrorInvalidData, "ERROR_INVALID_DATA", "the message is not well formed"},
    KnownError{kErrorWriteFault, "ERROR_WRITE_FAULT",
               "the driver could not write its state; nothing was changed"},
    KnownError{31, "ERROR_GEN_FAILURE", "the device failed"},
    KnownError{50, "ERROR_NOT_SUPPORTED", "the driver does not support this key kind"},
    KnownError{kErrorInvalidParameter, "ERROR_INVALID_PARAMETER",
               "the request lacks something it needs"},
    KnownError{kErrorBrokenPipe, "ERROR_BROKEN_PIPE", "the driver hung up"},
    KnownError{122, "ERROR_INSUFFICIENT_BUFFER", "the answer does not fit"},
    KnownError{123, "ERROR_INVALID_NAME", "the path is empty or not a valid name"},
    KnownError{kErrorModNotFound, "ERROR_MOD_NOT_FOUND", "the library does not load"},
    KnownError{kErrorProcNotFound, "ERROR_PROC_NOT_FOUND", "the library lacks an export"},
    KnownError{161, "ERROR_BAD_PATHNAME", "the driver does not take this folder name"},
    KnownError{170, "ERROR_BUSY",
               "the driver is busy adding a key or converting the folder; try again"},
    KnownError{206, "ERROR_FILENAME_EXCED_RANGE", "the path has 260 characters or more"},
    KnownError{kErrorDirectory, "ERROR_DIRECTORY", "not a folder"},
    KnownError{1113, "ERROR_NO_UNICODE_TRANSLATION", "the path is not valid Unicode"},
    KnownError{kErrorNotFound, "ERROR_NOT_FOUND", "the driver has no such thing"},
};

// The pointer leads into the constant table and stays valid for the whole run; null means the code
// is not listed.
const KnownError* Find(std::uint32_t nCode) {
    for (const KnownError& error : kKnownErrors) {
        if (error.nCode == nCode) {
            return &error;
        }
    }
    return nullptr;
}

} // namespace

std::optional<std::string> ErrorName(std::uint32_t nCode) {
    const KnownError* pError = Find(nCode);
    return pError != nullptr ? std::optional<std::string>(pError->pszName) : std::nullopt;
}

// 1168 gives "the driver has no such thing"; a code outside the table, such as 9999, gives the
// fallback.
std::string ErrorMeaning(std::uint32_t nCode) {
    const KnownError* pError = Find(nCode);
    return pError != nullptr ? pError->pszMeaning : "a system error kirvo does not know";
}

} // namespace kirvo_cli
