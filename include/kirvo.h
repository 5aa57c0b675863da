/*
 * KIRVO: the user-mode gateway to the cover filter driver.
 *
 * Eight C functions. Each turns its arguments into one tag message, sends it to the
 * driver by one synchronous device control call, and narrates every step on standard
 * output. The functions share one device handle and path buffers without a lock: call
 * them from one thread at a time.
 *
 * Results: the seven command functions return a one-byte boolean, 1 for success and 0
 * for failure; only that byte carries the result. AccessTest returns a 32-bit integer
 * holding a code 0-255: KIRVO_ACCESS_NO_VOLUME (253) the path did not resolve or its
 * volume did not open, KIRVO_ACCESS_NO_COVER_INFO (254) the driver's reply holds no
 * one-byte cover information, KIRVO_ACCESS_CALL_FAILED (255) the device call failed or
 * its reply was empty or not well formed, any other value the driver's own answer.
 *
 * Paths: zero-terminated UTF-16 on every platform: wchar_t on Windows, char16_t on
 * Linux (where wchar_t is 32 bits). Keys: zero-terminated 8-bit strings of at most
 * KIRVO_MAX_VALUE_BYTES (65535) bytes.
 */
#ifndef KIRVO_H
#define KIRVO_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t kirvo_char16;
#define KIRVO_CALL __stdcall
#else
#if !defined(__cplusplus)
#include <uchar.h>
#endif
typedef char16_t kirvo_char16;
#define KIRVO_CALL
#endif

/* One-byte boolean result: 1 success, 0 failure. */
typedef uint8_t kirvo_bool;

/* The most bytes a key, or the tags of CoverFolderWithTags, may hold. */
#define KIRVO_MAX_VALUE_BYTES 65535

/* AccessTest's own codes; any other value is the driver's answer. */
#define KIRVO_ACCESS_NO_VOLUME 253     /* the path did not resolve or its volume did not open */
#define KIRVO_ACCESS_NO_COVER_INFO 254 /* the reply holds no one-byte cover information */
#define KIRVO_ACCESS_CALL_FAILED 255   /* the device call failed, or its reply was unusable */

#if defined(KIRVO_BUILDING)
#if defined(_WIN32)
#define KIRVO_API /* exported by the module definition file */
#else
#define KIRVO_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define KIRVO_API __declspec(dllimport)
#else
#define KIRVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Key commands, to the driver's control device. */
KIRVO_API kirvo_bool KIRVO_CALL AddEncryptionKey(const char* pszKey);
KIRVO_API kirvo_bool KIRVO_CALL DelKey(void);
KIRVO_API kirvo_bool KIRVO_CALL DeleteAllKeys(void);

/* Folder commands, to the device of the volume that holds the folder. */
KIRVO_API kirvo_bool KIRVO_CALL CoverFolder(const kirvo_char16* pszPath);
KIRVO_API kirvo_bool KIRVO_CALL CoverFolderWithTags(const kirvo_char16* pszPath,
                                                    const uint8_t* pTags, uint32_t nLength);
KIRVO_API kirvo_bool KIRVO_CALL DelFilter(const kirvo_char16* pszPath);
KIRVO_API kirvo_bool KIRVO_CALL UnCoverFolder(const kirvo_char16* pszPath);
KIRVO_API int32_t KIRVO_CALL AccessTest(const kirvo_char16* pszPath);

/* The exports' types, for a host that loads the library at run time (dlsym, GetProcAddress). */
typedef kirvo_bool(KIRVO_CALL* PFN_AddEncryptionKey)(const char* pszKey);
typedef kirvo_bool(KIRVO_CALL* PFN_DelKey)(void);
typedef kirvo_bool(KIRVO_CALL* PFN_DeleteAllKeys)(void);
typedef kirvo_bool(KIRVO_CALL* PFN_CoverFolder)(const kirvo_char16* pszPath);
typedef kirvo_bool(KIRVO_CALL* PFN_CoverFolderWithTags)(const kirvo_char16* pszPath,
                                                        const uint8_t* pTags, uint32_t nLength);
typedef kirvo_bool(KIRVO_CALL* PFN_DelFilter)(const kirvo_char16* pszPath);
typedef kirvo_bool(KIRVO_CALL* PFN_UnCoverFolder)(const kirvo_char16* pszPath);
typedef int32_t(KIRVO_CALL* PFN_AccessTest)(const kirvo_char16* pszPath);

#ifdef __cplusplus
}
#endif

#endif /* KIRVO_H */
