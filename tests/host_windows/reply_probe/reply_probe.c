/* A test stand-in of the control device that answers IOCTL_ADD_KEY with a reply as long
 * as the key: one ZYNTag_KeyAdded element whose value fills the rest. The tests take its
 * place for torbix.sys's to show KIRVO.dll replies of any length, the 200-byte capacity
 * and one byte over it included, through the I/O manager. A reply longer than the
 * caller's capacity goes the buffered-I/O way for more data: as much as fits, with
 * STATUS_BUFFER_OVERFLOW. */
#include <ntddk.h>

#include "message.h"
#include "protocol/wire_codes.h"

static const WCHAR g_szDeviceName[] = L"\\Device\\" KIRVO_CONTROL_DEVICE_NAME;
static const WCHAR g_szLinkName[] = L"\\DosDevices\\" KIRVO_CONTROL_DEVICE_NAME;

DRIVER_INITIALIZE DriverEntry;
static DRIVER_UNLOAD ProbeUnload;
static DRIVER_DISPATCH ProbeCreateClose;
static DRIVER_DISPATCH ProbeDeviceControl;

static NTSTATUS Complete(PIRP pIrp, NTSTATUS nStatus, ULONG_PTR nInformation) {
    pIrp->IoStatus.Status = nStatus;
    pIrp->IoStatus.Information = nInformation;
    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
    return nStatus;
}

static NTSTATUS ProbeCreateClose(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    UNREFERENCED_PARAMETER(pDevice);
    return Complete(pIrp, STATUS_SUCCESS, 0);
}

static NTSTATUS ProbeDeviceControl(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    UNREFERENCED_PARAMETER(pDevice);
    const PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(pIrp);
    const ULONG nInput = pStack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG nOutput = pStack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* pBuffer = (UCHAR*)pIrp->AssociatedIrp.SystemBuffer;
    TORBIX_ELEMENT key;
    if (pStack->Parameters.DeviceIoControl.IoControlCode != KIRVO_IOCTL_ADD_KEY ||
        pBuffer == NULL || !TorbixIsWellFormed(pBuffer, nInput) ||
        !TorbixFindFirst(pBuffer, nInput, KIRVO_TAG_KEY_DATA, &key)) {
        return Complete(pIrp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    /* The key is at most 65535 bytes and its element lies in the input, so the reply's
     * value length fits 16 bits and the reply fits the system buffer when nOutput does. */
    const ULONG nReply = key.nLength;
    const ULONG nWritten = nReply <= nOutput ? nReply : nOutput;
    const ULONG nValue =
        nReply >= KIRVO_ELEMENT_HEADER_BYTES ? nReply - KIRVO_ELEMENT_HEADER_BYTES : 0;
    const UCHAR header[KIRVO_ELEMENT_HEADER_BYTES] = {(UCHAR)(nValue & 0xFF), (UCHAR)(nValue >> 8),
                                                      KIRVO_TAG_KEY_ADDED};
    for (ULONG n = 0; n < nWritten; ++n) {
        pBuffer[n] = n < KIRVO_ELEMENT_HEADER_BYTES ? header[n] : 'P';
    }
    return Complete(pIrp, nReply <= nOutput ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, nWritten);
}

static VOID ProbeUnload(PDRIVER_OBJECT pDriver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, g_szLinkName);
    IoDeleteSymbolicLink(&link);
    if (pDriver->DeviceObject != NULL) {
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
    NTSTATUS nStatus = IoCreateDevice(pDriver, 0, &name, KIRVO_DEVICE_TYPE, FILE_DEVICE_SECURE_OPEN,
                                      FALSE, &pDevice);
    if (!NT_SUCCESS(nStatus)) {
        return nStatus;
    }
    nStatus = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(nStatus)) {
        IoDeleteDevice(pDevice);
        return nStatus;
    }
    pDriver->MajorFunction[IRP_MJ_CREATE] = ProbeCreateClose;
    pDriver->MajorFunction[IRP_MJ_CLOSE] = ProbeCreateClose;
    pDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ProbeDeviceControl;
    pDriver->DriverUnload = ProbeUnload;
    pDevice->Flags |= DO_BUFFERED_IO;
    pDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
