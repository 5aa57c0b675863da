/*
 * Keeps the keys in a linked list of pool blocks, one block per number, with the key bytes stored
 * behind the block's own fields. Put and Erase look a number up with Find, and every removal goes
 * through Forget. None of these functions takes the lock itself.
 */
#include "keys.h"

#define TORBIX_POOL_TAG 0x78627254u /* "Trbx" in a pool listing */

typedef struct _TORBIX_KEY {
    LIST_ENTRY link;
    ULONG nNumber;
    USHORT nLength;
    /* The first of nLength bytes, so sizes start from FIELD_OFFSET, not sizeof: on 64-bit the
       offset is 16 + 4 + 2 = 22, and a 32-byte key takes 54 bytes. */
    UCHAR key[1];
} TORBIX_KEY;

VOID TorbixKeysInit(TORBIX_KEYS* pKeys) {
    InitializeListHead(&pKeys->head);
    ExInitializeFastMutex(&pKeys->lock);
}

static TORBIX_KEY* Find(TORBIX_KEYS* pKeys, ULONG nNumber) {
    for (LIST_ENTRY* pLink = pKeys->head.Flink; pLink != &pKeys->head; pLink = pLink->Flink) {
        TORBIX_KEY* pKey = CONTAINING_RECORD(pLink, TORBIX_KEY, link);
        if (pKey->nNumber == nNumber) {
            return pKey;
        }
    }
    return NULL;
}

static VOID Forget(TORBIX_KEY* pKey) {
    RemoveEntryList(&pKey->link);
    /* Unlinking comes first because this wipe also clears the links and nLength; the size is
       worked out before the call. */
    RtlSecureZeroMemory(pKey, FIELD_OFFSET(TORBIX_KEY, key) + pKey->nLength);
    ExFreePoolWithTag(pKey, TORBIX_POOL_TAG);
}

NTSTATUS TorbixKeysPut(TORBIX_KEYS* pKeys, ULONG nNumber, const UCHAR* pKey, USHORT nLength,
                       BOOLEAN* pbReplaced) {
    /* Non-paged: key bytes never reach the page file. */
    TORBIX_KEY* pNew = (TORBIX_KEY*)ExAllocatePoolWithTag(
        NonPagedPool, FIELD_OFFSET(TORBIX_KEY, key) + nLength, TORBIX_POOL_TAG);
    if (pNew == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pNew->nNumber = nNumber;
    pNew->nLength = nLength;
    RtlCopyMemory(pNew->key, pKey, nLength);
    /* The old key goes only once its successor is filled in, so a failed allocation leaves it in
       place. */
    TORBIX_KEY* pOld = Find(pKeys, nNumber);
    *pbReplaced = pOld != NULL;
    if (pOld != NULL) {
        Forget(pOld);
    }
    InsertTailList(&pKeys->head, &pNew->link);
    return STATUS_SUCCESS;
}

BOOLEAN TorbixKeysErase(TORBIX_KEYS* pKeys, ULONG nNumber) {
    TORBIX_KEY* pKey = Find(pKeys, nNumber);
    if (pKey == NULL) {
        return FALSE;
    }
    Forget(pKey);
    return TRUE;
}

VOID TorbixKeysClear(TORBIX_KEYS* pKeys) {
    /* Forget frees the block, so each round starts again from the head and never follows a freed
       link. */
    while (!IsListEmpty(&pKeys->head)) {
        Forget(CONTAINING_RECORD(pKeys->head.Flink, TORBIX_KEY, link));
    }
}
