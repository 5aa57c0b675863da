/* The keys the control device holds: in non-paged memory only, by KeyHashRecord number.
 * Every key is wiped before its memory is given back. The caller holds the store's lock. */
#pragma once

#include <ntddk.h>

typedef struct _TORBIX_KEYS {
    LIST_ENTRY head;
    FAST_MUTEX lock;
} TORBIX_KEYS;

VOID TorbixKeysInit(TORBIX_KEYS* pKeys);

/* Keeps a copy of the key under its number. STATUS_SUCCESS with *pbReplaced set when the
 * number was taken; STATUS_INSUFFICIENT_RESOURCES, and nothing changed, when memory runs
 * out. */
NTSTATUS TorbixKeysPut(TORBIX_KEYS* pKeys, ULONG nNumber, const UCHAR* pKey, USHORT nLength,
                       BOOLEAN* pbReplaced);

/* FALSE when no key has that number. */
BOOLEAN TorbixKeysErase(TORBIX_KEYS* pKeys, ULONG nNumber);

VOID TorbixKeysClear(TORBIX_KEYS* pKeys);
