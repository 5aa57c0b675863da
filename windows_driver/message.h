/* Reading the tag messages that reach the control device. */
#pragma once

#include <ntddk.h>

typedef struct _TORBIX_ELEMENT {
    UCHAR nTag;
    USHORT nLength;
    const UCHAR* pValue;
} TORBIX_ELEMENT;

/* TRUE when the nBytes at pBytes are whole elements and nothing else. */
BOOLEAN TorbixIsWellFormed(const UCHAR* pBytes, ULONG nBytes);

/* The first element with the tag in a well-formed message; FALSE when there is none. */
BOOLEAN TorbixFindFirst(const UCHAR* pBytes, ULONG nBytes, UCHAR nTag, TORBIX_ELEMENT* pElement);
