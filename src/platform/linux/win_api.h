// The Windows calls the library makes, as a small stand-in on Linux: devices are Unix
// stream sockets in a device directory, paths and volumes are this machine's own.
// Only what the library and its stand-in driver use is declared here.
#pragma once

#include "protocol/status_codes.h"

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using SIZE_T = std::size_t;
using LONG_PTR = std::intptr_t;
using WCHAR = char16_t; // UTF-16 code unit, as on Windows (wchar_t is 32 bits here)
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using HANDLE = void*;

#define WINAPI
#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD OPEN_EXISTING = 3u;

// The error codes the stand-in's calls set, taken from the one table of them.
using kirvo::status::ERROR_ACCESS_DENIED;
using kirvo::status::ERROR_BAD_PATHNAME;
using kirvo::status::ERROR_BROKEN_PIPE;
using kirvo::status::ERROR_FILE_NOT_FOUND;
using kirvo::status::ERROR_FILENAME_EXCED_RANGE;
using kirvo::status::ERROR_GEN_FAILURE;
using kirvo::status::ERROR_INSUFFICIENT_BUFFER;
using kirvo::status::ERROR_INVALID_DATA;
using kirvo::status::ERROR_INVALID_HANDLE;
using kirvo::status::ERROR_INVALID_NAME;
using kirvo::status::ERROR_INVALID_PARAMETER;
using kirvo::status::ERROR_NO_UNICODE_TRANSLATION;
using kirvo::status::ERROR_NOT_A_REPARSE_POINT;
using kirvo::status::ERROR_NOT_ENOUGH_MEMORY;
using kirvo::status::ERROR_NOT_SUPPORTED;
using kirvo::status::ERROR_OPERATION_ABORTED;
using kirvo::status::ERROR_PARTIAL_COPY;
using kirvo::status::ERROR_PATH_NOT_FOUND;
using kirvo::status::ERROR_SEM_TIMEOUT;
using kirvo::status::ERROR_SUCCESS;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Errors: one value per thread, as on Windows.
DWORD GetLastError();
void SetLastError(DWORD nError);

// Time.
void GetSystemTime(LPSYSTEMTIME pTime);

// Devices. A name \\.\NAME is the socket NAME in the device directory.
HANDLE CreateFileW(LPCWSTR pszName, DWORD nAccess, DWORD nShare, LPSECURITY_ATTRIBUTES pSecurity,
                   DWORD nDisposition, DWORD nFlags, HANDLE hTemplate);
BOOL CloseHandle(HANDLE hObject);
BOOL DeviceIoControl(HANDLE hDevice, DWORD nCode, LPVOID pIn, DWORD nInBytes, LPVOID pOut,
                     DWORD nOutBytes, LPDWORD pnReturned, LPOVERLAPPED pOverlapped);

// Paths and volumes of this machine, carried as UTF-16.
DWORD GetFullPathNameW(LPCWSTR pszPath, DWORD nBuffer, LPWSTR pszBuffer, LPWSTR* ppszFilePart);
DWORD GetLongPathNameW(LPCWSTR pszShort, LPWSTR pszLong, DWORD nBuffer);
BOOL GetVolumePathNameW(LPCWSTR pszPath, LPWSTR pszVolumePath, DWORD nBuffer);
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR pszMountPoint, LPWSTR pszVolumeName, DWORD nBuffer);

// The process's own memory, read without faulting.
HANDLE GetCurrentProcess();
BOOL ReadProcessMemory(HANDLE hProcess, LPCVOID pAddress, LPVOID pBuffer, SIZE_T nBytes,
                       SIZE_T* pnRead);
