/* The TORBIX control device for Windows: a kernel-mode stand-in of the filter driver's key
 * commands, with torbixd's model and answers. It creates \Device\TORBIX, reached by user
 * mode as \\.\TORBIX, and serves the three key codes by buffered I/O; every other code is
 * refused. Each dispatch routine completes its request exactly once. */
#include <ntddk.h>

#include "keys.h"
#include "message.h"
#include "protocol/wire_codes.h"

/* ERROR_INVALID_DATA (13) as a status: the Win32 facility form, so that the caller sees
 * the same code as torbixd gives for a request that is not a well-formed tag message. */
#define STATUS_TORBIX_NOT_A_MESSAGE ((NTSTATUS)0xC007000DL)

static const WCHAR g_szDeviceName[] = L"\\Device\\" KIRVO_CONTROL_DEVICE_NAME;
static const WCHAR g_szLinkName[] = L"\\DosDevices\\" KIRVO_CONTROL_DEVICE_NAME;

DRIVER_INITIALIZE DriverEntry;
static DRIVER_UNLOAD TorbixUnload;
static DRIVER_DISPATCH TorbixCreate;
static DRIVER_DISPATCH TorbixClose;
static DRIVER_DISPATCH TorbixDeviceControl;

static NTSTATUS Complete(PIRP pIrp, NTSTATUS nStatus, ULONG_PTR nInformation) {
    pIrp->IoStatus.Status = nStatus;
    pIrp->IoStatus.Information = nInformation;
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
    return nStatus;
}

static NTSTATUS TorbixCreate(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    UNREFERENCED_PARAMETER(pDevice);
    return Complete(pIrp, STATUS_SUCCESS, 0);
}

static NTSTATUS TorbixClose(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    UNREFERENCED_PARAMETER(pDevice);
    return Complete(pIrp, STATUS_SUCCESS, 0);
}

/* The number of the normal key that the request's KIRVO_TAG_KEY_HASH names. */
static NTSTATUS KeyNumber(const UCHAR* pInput, ULONG nInput, ULONG* pnNumber) {
    TORBIX_ELEMENT hash;
    if (!TorbixFindFirst(pInput, nInput, KIRVO_TAG_KEY_HASH, &hash) ||
        hash.nLength != KIRVO_KEY_HASH_RECORD_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    if (hash.pValue[KIRVO_KEY_KIND_OFFSET] != KIRVO_KEY_KIND_NORMAL) {
        return STATUS_NOT_SUPPORTED;
    }
    *pnNumber = (ULONG)hash.pValue[0] | ((ULONG)hash.pValue[1] << 8) |
                ((ULONG)hash.pValue[2] << 16) | ((ULONG)hash.pValue[3] << 24);
    return STATUS_SUCCESS;
}

/* KIRVO_IOCTL_ADD_KEY and KIRVO_IOCTL_DEL_KEY on a well-formed request: the answer tag, or a
 * refusal. */
static NTSTATUS KeyCommand(TORBIX_KEYS* pKeys, BOOLEAN bAdd, const UCHAR* pInput, ULONG nInput,
                           UCHAR* pnAnswer) {
    ULONG nNumber = 0;
    NTSTATUS nStatus = KeyNumber(pInput, nInput, &nNumber);
    if (!NT_SUCCESS(nStatus)) {
        return nStatus;
    }
    if (!bAdd) {
        *pnAnswer = KIRVO_TAG_KEY_DELETED;
        return TorbixKeysErase(pKeys, nNumber) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    }
    TORBIX_ELEMENT key;
    if (!TorbixFindFirst(pInput, nInput, KIRVO_TAG_KEY_DATA, &key) || key.nLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN bReplaced = FALSE;
    nStatus = TorbixKeysPut(pKeys, nNumber, key.pValue, key.nLength, &bReplaced);
    *pnAnswer = bReplaced ? KIRVO_TAG_KEY_REPLACED : KIRVO_TAG_KEY_ADDED;
    return nStatus;
}

/* One key code on its system buffer: the status, and in *pnTag the answer's tag. */
static NTSTATUS Serve(TORBIX_KEYS* pKeys, ULONG nCode, const UCHAR* pBuffer, ULONG nInput,
                      ULONG nOutput, ULONG nAnswer, UCHAR* pnTag) {
    /* An answer that would not fit is refused before anything is done, so that no change
     * is made that the caller could not be told about. */
    if (nOutput < nAnswer) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if ((nInput > 0 || nAnswer > 0) && pBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!TorbixIsWellFormed(pBuffer, nInput)) {
        return STATUS_TORBIX_NOT_A_MESSAGE;
    }
    NTSTATUS nStatus = STATUS_SUCCESS;
    ExAcquireFastMutex(&pKeys->lock);
    if (nCode == KIRVO_IOCTL_DELETE_ALL_KEYS) {
        TorbixKeysClear(pKeys);
    } else {
        nStatus = KeyCommand(pKeys, nCode == KIRVO_IOCTL_ADD_KEY, pBuffer, nInput, pnTag);
    }
    ExReleaseFastMutex(&pKeys->lock);
    return nStatus;
}

static NTSTATUS TorbixDeviceControl(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    const PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(pIrp);
    const ULONG nCode = pStack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG nInput = pStack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG nOutput = pStack->Parameters.DeviceIoControl.OutputBufferLength;
    /* Buffered I/O: one system buffer of the larger of both lengths, input first, the
     * answer written over it. */
    UCHAR* pBuffer = (UCHAR*)pIrp->AssociatedIrp.SystemBuffer;
    TORBIX_KEYS* pKeys = (TORBIX_KEYS*)pDevice->DeviceExtension;

    /* Any other code may use another transfer method: its buffers are not touched. */
    if (nCode != KIRVO_IOCTL_ADD_KEY && nCode != KIRVO_IOCTL_DEL_KEY &&
        nCode != KIRVO_IOCTL_DELETE_ALL_KEYS) {
        return Complete(pIrp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    const ULONG nAnswer = nCode == KIRVO_IOCTL_DELETE_ALL_KEYS ? 0 : KIRVO_ELEMENT_HEADER_BYTES;
    UCHAR nTag = 0;
    const NTSTATUS nStatus = Serve(pKeys, nCode, pBuffer, nInput, nOutput, nAnswer, &nTag);

    /* The request may hold key bytes, refused or not: the I/O manager frees the system
     * buffer unwiped. */
    if (pBuffer != NULL && nInput > 0) {
        RtlSecureZeroMemory(pBuffer, nInput);
    }
    if (!NT_SUCCESS(nStatus) || nAnswer == 0) {
        return Complete(pIrp, nStatus, 0);
    }
    pBuffer[0] = 0;
    pBuffer[1] = 0;
    pBuffer[2] = nTag;
    return Complete(pIrp, STATUS_SUCCESS, nAnswer);
}

static VOID TorbixUnload(PDRIVER_OBJECT pDriver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, g_szLinkName);
    IoDeleteSymbolicLink(&link);
    if (pDriver->DeviceObject != NULL) {
        TORBIX_KEYS* pKeys = (TORBIX_KEYS*)pDriver->DeviceObject->DeviceExtension;
        TorbixKeysClear(pKeys);
        IoDeleteDevice(pDriver->DeviceObject);
    }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT pDriver, PUNICODE_STRING pRegistryPath) {
    UNREFERENCED_PARAMETER(pRegistryPath);
    UNICODE_STRING name;
    UNICODE_STRING link;
    PDEVICE_OBJECT pDevice = NULL;
    RtlInitUnicodeString(&name, g_szDeviceName);
    RtlInitUnicodeString(&link, g_szLinkName);

    NTSTATUS nStatus = IoCreateDevice(pDriver, sizeof(TORBIX_KEYS), &name, KIRVO_DEVICE_TYPE,
                                      FILE_DEVICE_SECURE_OPEN, FALSE, &pDevice);
    if (!NT_SUCCESS(nStatus)) {
        return nStatus;
    }
    TorbixKeysInit((TORBIX_KEYS*)pDevice->DeviceExtension);
    nStatus = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(nStatus)) {
        IoDeleteDevice(pDevice);
        return nStatus;
    }
    pDriver->MajorFunction[IRP_MJ_CREATE] = TorbixCreate;
    pDriver->MajorFunction[IRP_MJ_CLOSE] = TorbixClose;
    pDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = TorbixDeviceControl;
    pDriver->DriverUnload = TorbixUnload;
    pDevice->Flags |= DO_BUFFERED_IO;
    pDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
