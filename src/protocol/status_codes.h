// The Windows system error codes that pass between the driver, the library and its hosts,
// each named once with what it means here: the one table kirvo explains failures from.
// On Linux the names are defined here, in kirvo::status; on Windows they are the system's
// own (winerror.h), and each row is checked against it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// X(name, code, who sends it, meaning). Driver: torbixd (or torbix.sys) answers with it;
// System: only the system, the library's stand-in, kirvo's loader or kirvo itself give it.
#define KIRVO_STATUS_CODES(X)                                                                      \
    X(ERROR_SUCCESS, 0, System, "success")                                                         \
    X(ERROR_INVALID_FUNCTION, 1, Driver, "the device does not take this request")                  \
    X(ERROR_FILE_NOT_FOUND, 2, Driver, "no such file")                                             \
    X(ERROR_PATH_NOT_FOUND, 3, Driver, "no such folder")                                           \
    X(ERROR_TOO_MANY_OPEN_FILES, 4, Driver, "the driver has too many files open")                  \
    X(ERROR_ACCESS_DENIED, 5, Driver, "not allowed")                                               \
    X(ERROR_INVALID_HANDLE, 6, System, "the device is not open")                                   \
    X(ERROR_NOT_ENOUGH_MEMORY, 8, Driver, "out of memory")                                         \
    X(ERROR_INVALID_DATA, 13, Driver, "the message is not well formed")                            \
    X(ERROR_NOT_SAME_DEVICE, 17, Driver,                                                           \
      "the folder's path leaves the volume, or the folder holds another mount")                    \
    X(ERROR_WRITE_FAULT, 29, Driver, "the driver could not write its state; nothing was changed")  \
    X(ERROR_GEN_FAILURE, 31, Driver, "the device failed")                                          \
    X(ERROR_SHARING_VIOLATION, 32, Driver, "a file changed while the folder was converted")        \
    X(ERROR_NOT_SUPPORTED, 50, Driver, "the driver does not support this key kind")                \
    X(ERROR_INVALID_PASSWORD, 86, System, "the key opens none of the folders covered")             \
    X(ERROR_INVALID_PARAMETER, 87, Driver, "the request lacks something it needs")                 \
    X(ERROR_BROKEN_PIPE, 109, System, "the driver hung up")                                        \
    X(ERROR_DISK_FULL, 112, Driver, "no room on the volume for a second copy of the folder")       \
    X(ERROR_SEM_TIMEOUT, 121, System, "the device did not answer in time")                         \
    X(ERROR_INSUFFICIENT_BUFFER, 122, Driver, "the answer does not fit")                           \
    X(ERROR_INVALID_NAME, 123, System, "the path is empty or not a valid name")                    \
    X(ERROR_MOD_NOT_FOUND, 126, System, "the library does not load")                               \
    X(ERROR_PROC_NOT_FOUND, 127, System, "the library lacks an export")                            \
    X(ERROR_DIR_NOT_EMPTY, 145, Driver, "the folder holds files")                                  \
    X(ERROR_BAD_PATHNAME, 161, Driver, "the driver does not take this folder name")                \
    X(ERROR_BUSY, 170, Driver,                                                                     \
      "the driver is busy adding a key or converting the folder; try again")                       \
    X(ERROR_ALREADY_EXISTS, 183, Driver, "the folder is covered with another key")                 \
    X(ERROR_FILENAME_EXCED_RANGE, 206, Driver, "the path has 260 characters or more")              \
    X(ERROR_DIRECTORY, 267, Driver, "not a folder")                                                \
    X(ERROR_PARTIAL_COPY, 299, System, "only part of the memory could be read")                    \
    X(ERROR_OPERATION_ABORTED, 995, Driver,                                                        \
      "the request was cancelled: the wait for the device was interrupted, or its client hung up " \
      "before the swap")                                                                           \
    X(ERROR_NO_UNICODE_TRANSLATION, 1113, Driver, "the path is not valid Unicode")                 \
    X(ERROR_IO_DEVICE, 1117, Driver, "the volume reported an input/output error")                  \
    X(ERROR_TOO_MANY_LINKS, 1142, Driver, "a file in the folder has a hard link outside it")       \
    X(ERROR_NOT_FOUND, 1168, Driver, "the driver has no such thing")                               \
    X(ERROR_NOT_ENOUGH_QUOTA, 1816, Driver, "the most covers the volume takes are made")           \
    X(ERROR_CANT_ACCESS_FILE, 1920, Driver, "the folder holds a socket, which cannot be copied")   \
    X(ERROR_CANT_RESOLVE_FILENAME, 1921, Driver,                                                   \
      "a symbolic link on the folder's path, which the driver does not follow")                    \
    X(ERROR_NOT_A_REPARSE_POINT, 4390, System, "the path is not a mount point")

#ifdef _WIN32
#include <winerror.h>
#define KIRVO_STATUS_CHECK(name, nCode, source, pszMeaning)                                        \
    static_assert(name == nCode, #name " differs from the system's");
KIRVO_STATUS_CODES(KIRVO_STATUS_CHECK)
#undef KIRVO_STATUS_CHECK
#else
namespace kirvo::status {
#define KIRVO_STATUS_NAME(name, nCode, source, pszMeaning)                                         \
    inline constexpr std::uint32_t name = nCode;
KIRVO_STATUS_CODES(KIRVO_STATUS_NAME)
#undef KIRVO_STATUS_NAME
} // namespace kirvo::status
#endif

namespace kirvo::status {

enum class Source { Driver, System };

struct StatusCode {
    std::uint32_t nCode;
    const char* pszName;
    Source source;
    const char* pszMeaning;
};

// Every row of KIRVO_STATUS_CODES, in order of code.
std::span<const StatusCode> AllStatusCodes();

// "ERROR_NOT_FOUND" for 1168; none for a code not in the table.
std::optional<std::string> StatusName(std::uint32_t nCode);
// What the code means, in a few words, as the driver and the stand-in use it.
std::string StatusMeaning(std::uint32_t nCode);
// The driver (torbixd, torbix.sys) answers with this code.
bool FromDriver(std::uint32_t nCode);

} // namespace kirvo::status
