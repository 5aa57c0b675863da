/*
 * Walks a message as elements laid end to end, with ReadElement checking each one before either
 * public function steps past it. Nothing is copied: pValue points into the caller's buffer and is
 * good only as long as that is.
 */
#include "message.h"

#include "protocol/wire_codes.h"

/* Reads the element at nOffset: its header fits in what remains, then its value does,
 * each compared by subtraction so that no sum can wrap. */
static BOOLEAN ReadElement(const UCHAR* pBytes, ULONG nBytes, ULONG nOffset,
                           TORBIX_ELEMENT* pElement) {
    /* Both callers keep nOffset below nBytes, so this difference cannot wrap. */
    if (nBytes - nOffset < KIRVO_ELEMENT_HEADER_BYTES) {
        return FALSE;
    }
    pElement->nLength = (USHORT)(pBytes[nOffset] | (pBytes[nOffset + 1] << 8));
    pElement->nTag = pBytes[nOffset + 2];
    /* With a 3-byte header at offset 4 of 10 bytes, a value of up to 3 bytes fits. */
    if (pElement->nLength > nBytes - nOffset - KIRVO_ELEMENT_HEADER_BYTES) {
        return FALSE;
    }
    pElement->pValue = pBytes + nOffset + KIRVO_ELEMENT_HEADER_BYTES;
    return TRUE;
}

BOOLEAN TorbixIsWellFormed(const UCHAR* pBytes, ULONG nBytes) {
    ULONG nOffset = 0;
    TORBIX_ELEMENT element;
    while (nOffset < nBytes) {
        if (!ReadElement(pBytes, nBytes, nOffset, &element)) {
            return FALSE;
        }
        nOffset += KIRVO_ELEMENT_HEADER_BYTES + element.nLength;
    }
    /* An empty message also ends here and counts as well formed. */
    return TRUE;
}

BOOLEAN TorbixFindFirst(const UCHAR* pBytes, ULONG nBytes, UCHAR nTag, TORBIX_ELEMENT* pElement) {
    ULONG nOffset = 0;
    /* A cut-off element ends the search as not found; *pElement may be overwritten even then. */
    while (nOffset < nBytes && ReadElement(pBytes, nBytes, nOffset, pElement)) {
        if (pElement->nTag == nTag) {
            return TRUE;
        }
        nOffset += KIRVO_ELEMENT_HEADER_BYTES + pElement->nLength;
    }
    return FALSE;
}
