// The wire constants of torbix.sys as values, read from its C header in a C translation
// unit of their own: the driver's names are those of the library's wire header.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct TorbixWireValues {
    unsigned long nAddKey;
    unsigned long nDelKey;
    unsigned long nDeleteAllKeys;
    unsigned long nDeviceType;
    int nHeaderBytes;
    int nKeyHash;
    int nKeyData;
    int nKeyReplaced;
    int nKeyAdded;
    int nKeyDeleted;
    int nRecordBytes;
    int nKindOffset;
    int nKindNormal;
};

extern const struct TorbixWireValues g_torbixWire;

#ifdef __cplusplus
}
#endif
