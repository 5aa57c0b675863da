// The Windows system error codes torbixd answers with, beside those the platform calls
// already name.
#pragma once

#include "linux/win_api.h"

namespace torbixd {

constexpr DWORD ERROR_INVALID_FUNCTION = 1; // unknown code, or a code for the other device
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_NOT_SAME_DEVICE =
    17;                                 // the folder's path leaves the volume, or a mount inside
constexpr DWORD ERROR_WRITE_FAULT = 29; // the state file or a journal could not be replaced
constexpr DWORD ERROR_SHARING_VIOLATION = 32; // a file changed while it was copied
constexpr DWORD ERROR_DISK_FULL = 112;        // no room for a second copy
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;    // the folder holds files
constexpr DWORD ERROR_BUSY = 170;             // the folder is being converted, or a key added
constexpr DWORD ERROR_ALREADY_EXISTS = 183;   // the folder is covered with another key
constexpr DWORD ERROR_DIRECTORY = 267;        // the name is not a folder
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_TOO_MANY_LINKS = 1142;        // a hard link to a file outside the folder
constexpr DWORD ERROR_NOT_FOUND = 1168;             // no such key, or no cover on that folder
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;      // a socket file, which cannot be copied
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921; // a symbolic link on the folder's path

} // namespace torbixd
