// Access table over the sensor's kernel-mode driver: the device path opened without
// overlapped I/O, one buffered device control code per operation, each with its
// request record (little-endian, 8 zero bytes first).
#include "kroBytes.h"
#include "palMem.h"
#include "palRuntime.h"
#include "palUsbPriv.h"
#include "winapi/kernel32.h"
#include "winapi/kmdriver.h"

namespace {

// Writes the 8-byte set-up packet as RequestType, Request, then Value, Index and Length, each a
// little-endian u16 at offsets 2, 4 and 6, whatever the host byte order.
void _putSetup(u8* p, const WINUSB_SETUP_PACKET* pSetup) {
    p[0] = pSetup->RequestType;
    p[1] = pSetup->Request;
    kro::storeLe16(p + 2, pSetup->Value);
    kro::storeLe16(p + 4, pSetup->Index);
    kro::storeLe16(p + 6, pSetup->Length);
}

// One device control code; *pReturned receives the output count.
BOOL _extIoctl(PalWinUsbIface* pIface, DWORD code, void* pIn, u32 inLength, void* pOut, u32 outLength,
               u32* pReturned) {
    DWORD returned = 0;
    // No OVERLAPPED is passed. This matches the handle opened with flags 0 in _extDeviceOpen, so
    // the call finishes before it returns and returned holds the final byte count.
    BOOL ok = DeviceIoControl(pIface->hDeviceFile.load(), code, pIn, inLength, pOut, outLength, &returned, nullptr);
    *pReturned = returned;
    // *pReturned is written whether or not the call succeeded, so callers can still report a count
    // after a failure.
    return ok;
}

// A code whose answer is a u32 that must be non-zero.
BOOL _extIoctlFlag(PalWinUsbIface* pIface, DWORD code, void* pIn, u32 inLength) {
    u32 answer = 0;
    u32 returned = 0;
    if (!_extIoctl(pIface, code, pIn, inLength, &answer, sizeof(answer), &returned)) return FALSE;
    // An answer of the wrong size, for example 2 bytes, or a zero value counts as a refusal even
    // though DeviceIoControl itself succeeded.
    if (returned != sizeof(answer) || answer == 0) {
        // Clearing the last error lets a caller tell a driver refusal (error 0) from a failed
        // DeviceIoControl, which leaves its own error code.
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    return TRUE;
}

// Succeeded as a call but not in what came back: a failure without an error code.
BOOL _extRefused(void) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

// A code that reads into the caller's buffer: an empty answer is refused.
// *pTransferred (when given) receives the count either way.
BOOL _extIoctlIn(PalWinUsbIface* pIface, DWORD code, void* pIn, u32 inLength, u8* pBuffer, u32 length,
                 u32* pTransferred) {
    u32 returned = 0;
    if (!_extIoctl(pIface, code, pIn, inLength, pBuffer, length, &returned)) return FALSE;
    if (pTransferred != nullptr) *pTransferred = returned;
    // For a 64-byte read where the driver returns 0 bytes, *pTransferred is set to 0 and the call
    // fails with last error ERROR_SUCCESS.
    if (returned == 0) return _extRefused();
    return TRUE;
}

// A code whose record carries `payload` bytes of data and whose answer is a u32
// count: the record is built by `build(record, recordLength)` in a tracked buffer
// that is freed before returning.
template <class Build>
BOOL _extIoctlOut(PalWinUsbIface* pIface, DWORD code, u32 payload, Build build, u32* pCount, u32* pReturned) {
    // Callers keep payload at most 0xFFFFFFFF minus PAL_KMDRV_RECORD_OVERHEAD, so this sum cannot
    // wrap. A 10-byte write gives a record of 10 plus the overhead.
    u32 recordLength = payload + PAL_KMDRV_RECORD_OVERHEAD;
    u8* pRecord = static_cast<u8*>(PAL_MEM_ALLOC(recordLength));
    if (pRecord == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The record builders return 0 only when the buffer is smaller than they need. recordLength
    // here is exactly payload plus overhead, which is the size the write and OUT control records
    // take, so their result is not checked.
    build(pRecord, recordLength);
    BOOL ok = _extIoctl(pIface, code, pRecord, recordLength, pCount, sizeof(*pCount), pReturned);
    // Freed on both outcomes. The call is synchronous, so the driver is done with the record by
    // now.
    PAL_MEM_FREE(pRecord);
    return ok;
}

BOOL _extInitialize(PalWinUsbIface* pIface) { return _extIoctlFlag(pIface, KMDRV_IOCTL_INITIALIZE, nullptr, 0); }

BOOL _extFree(PalWinUsbIface* pIface) { return _extIoctlFlag(pIface, KMDRV_IOCTL_FREE, nullptr, 0); }

BOOL _extQueryPipe(PalWinUsbIface* pIface, u8 alternateSetting, u8 pipeIndex, WINUSB_PIPE_INFORMATION* pPipeInfo) {
    u8 record[PAL_KMDRV_SIMPLE_RECORD_SIZE];
    // alternateSetting goes to byte 8 and pipeIndex to byte 9 of the simple record.
    palWinUsbExtSimpleRecordPriv(record, sizeof(record), alternateSetting, pipeIndex, 0, 0);
    u8 answer[sizeof(WINUSB_PIPE_INFORMATION)] = {};
    u32 returned = 0;
    if (!_extIoctl(pIface, KMDRV_IOCTL_QUERY_PIPE, record, sizeof(record), answer, sizeof(answer), &returned)) {
        return FALSE;
    }
    // Only a full WINUSB_PIPE_INFORMATION is accepted. A partial answer fails and leaves
    // *pPipeInfo untouched.
    if (returned != sizeof(answer)) return _extRefused();
    palMemCpy(pPipeInfo, answer, sizeof(answer));
    return TRUE;
}

// Shared by reset and abort. The pipe id goes at byte 8 of a simple record, and success needs a
// non-zero u32 answer.
BOOL _extPipeFlagOp(PalWinUsbIface* pIface, DWORD code, u8 pipeId) {
    u8 record[PAL_KMDRV_SIMPLE_RECORD_SIZE];
    palWinUsbExtSimpleRecordPriv(record, sizeof(record), pipeId, 0, 0, 0);
    return _extIoctlFlag(pIface, code, record, sizeof(record));
}

BOOL _extResetPipe(PalWinUsbIface* pIface, u8 pipeId) { return _extPipeFlagOp(pIface, KMDRV_IOCTL_RESET_PIPE, pipeId); }

BOOL _extAbortPipe(PalWinUsbIface* pIface, u8 pipeId) { return _extPipeFlagOp(pIface, KMDRV_IOCTL_ABORT_PIPE, pipeId); }

BOOL _extReadPipe(PalWinUsbIface* pIface, u8 pipeId, u8* pBuffer, u32 length, u32* pTransferred,
                  OVERLAPPED* pOverlapped) {
    u8 record[PAL_KMDRV_SIMPLE_RECORD_SIZE];
    palWinUsbExtSimpleRecordPriv(record, sizeof(record), pipeId, 0, 0, 0);
    // The driver writes the pipe data straight into pBuffer. A zero-byte read is reported as a
    // refusal, not as an empty success.
    return _extIoctlIn(pIface, KMDRV_IOCTL_READ_PIPE, record, sizeof(record), pBuffer, length, pTransferred);
}

BOOL _extWritePipe(PalWinUsbIface* pIface, u8 pipeId, u8* pBuffer, u32 length, u32* pTransferred,
                   OVERLAPPED* pOverlapped) {
    // Rejects empty or null data, and any length whose record size would pass 0xFFFFFFFF once the
    // overhead is added.
    if (length == 0 || pBuffer == nullptr || length > 0xFFFFFFFFu - PAL_KMDRV_RECORD_OVERHEAD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    u32 written = 0;
    u32 returned = 0;
    // The record carries pipeId at byte 8, length at bytes 12..15 and the data from byte 16.
    auto build = [&](u8* pRecord, u32 recordLength) {
        palWinUsbExtWriteRecordPriv(pRecord, recordLength, pipeId, pBuffer, length);
    };
    if (!_extIoctlOut(pIface, KMDRV_IOCTL_WRITE_PIPE, length, build, &written, &returned)) return FALSE;
    if (pTransferred != nullptr) *pTransferred = written;
    // Partial writes fail. If the driver reports 6 of 10 bytes, *pTransferred is 6 but the result
    // is FALSE with last error ERROR_SUCCESS.
    if (returned != sizeof(written) || written != length) return _extRefused();
    return TRUE;
}

BOOL _extSetPipePolicy(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32 valueLength, void* pValue) {
    // 64 bytes is the largest value the stack record below can hold. valueLength 0 is allowed and
    // sends only the header.
    if (pValue == nullptr || valueLength > 64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    u8 record[64 + PAL_KMDRV_RECORD_OVERHEAD];
    // recordLength is valueLength plus the overhead, for example 4 plus the overhead for a u32
    // policy, so only the used part of the buffer is sent.
    u32 recordLength = palWinUsbExtPolicyRecordPriv(record, sizeof(record), pipeId, policyType, valueLength, pValue);
    return _extIoctlFlag(pIface, KMDRV_IOCTL_SET_PIPE_POLICY, record, recordLength);
}

BOOL _extGetPipePolicy(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32* pValueLength, void* pValue) {
    if (pValueLength == nullptr || pValue == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    u8 record[PAL_KMDRV_SIMPLE_RECORD_SIZE];
    // The policy type goes in bytes 12..15, and bytes 9..11 stay zero.
    palWinUsbExtSimpleRecordPriv(record, sizeof(record), pipeId, 0, 0, policyType);
    u32 returned = 0;
    // The answer lands directly in pValue, capped at *pValueLength bytes.
    if (!_extIoctl(pIface, KMDRV_IOCTL_GET_PIPE_POLICY, record, sizeof(record), pValue, *pValueLength, &returned)) {
        return FALSE;
    }
    // The driver must fill exactly the requested length. A shorter answer fails with last error
    // ERROR_SUCCESS, and *pValueLength keeps the value the caller set.
    if (returned != *pValueLength) return _extRefused();
    return TRUE;
}

BOOL _extControlTransfer(PalWinUsbIface* pIface, WINUSB_SETUP_PACKET setup, u8* pBuffer, u32 length,
                         u32* pTransferred, OVERLAPPED* pOverlapped) {
    // Only request types 0xC0 and 0x40 pass. length must be non-zero in both directions, and the
    // overflow bound is the same one used in _extWritePipe.
    if ((setup.RequestType != 0xC0 && setup.RequestType != 0x40) || length == 0 || pBuffer == nullptr ||
        length > 0xFFFFFFFFu - PAL_KMDRV_RECORD_OVERHEAD) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // 0xC0 has bit 7 set, the IN direction: the record holds only the set-up, and the driver's
    // answer fills pBuffer.
    if (setup.RequestType == 0xC0) {
        u8 record[PAL_KMDRV_RECORD_OVERHEAD];
        // With bit 7 set, palWinUsbExtControlRecordPriv ignores the data arguments and needs
        // exactly the overhead bytes, which is this array's size.
        palWinUsbExtControlRecordPriv(record, sizeof(record), &setup, nullptr, 0);
        return _extIoctlIn(pIface, KMDRV_IOCTL_CONTROL_TRANSFER, record, sizeof(record), pBuffer, length,
                           pTransferred);
    }
    u32 sent = 0;
    u32 returned = 0;
    // OUT direction: the record carries the set-up plus length bytes of data, and the driver
    // answers with a u32 count.
    auto build = [&](u8* pRecord, u32 recordLength) {
        palWinUsbExtControlRecordPriv(pRecord, recordLength, &setup, pBuffer, length);
    };
    if (!_extIoctlOut(pIface, KMDRV_IOCTL_CONTROL_TRANSFER, length, build, &sent, &returned)) return FALSE;
    if (pTransferred != nullptr) *pTransferred = sent;
    // Unlike _extWritePipe, any non-zero count is accepted. A short OUT transfer still succeeds,
    // and *pTransferred shows how much was sent.
    if (returned != sizeof(sent) || sent == 0) return _extRefused();
    return TRUE;
}

BOOL _extGetDescriptor(PalWinUsbIface* pIface, u8 type, u8 index, u16 languageId, u8* pBuffer, u32 length,
                       u32* pTransferred) {
    u8 record[PAL_KMDRV_SIMPLE_RECORD_SIZE];
    // type goes at byte 8, index at byte 9, and languageId at bytes 10..11.
    palWinUsbExtSimpleRecordPriv(record, sizeof(record), type, index, languageId, 0);
    // The count is not handed out here.
    return _extIoctlIn(pIface, KMDRV_IOCTL_GET_DESCRIPTOR, record, sizeof(record), pBuffer, length, nullptr);
}

BOOL _extSetPowerPolicy(PalWinUsbIface* pIface, u32 policyType, u32 valueLength, void* pValue) { return TRUE; }

BOOL _extGetPowerPolicy(PalWinUsbIface* pIface, u32 policyType, u32* pValueLength, void* pValue) { return FALSE; }

BOOL _extQueryInterfaceSettings(PalWinUsbIface* pIface, u8 alternateSetting, USB_INTERFACE_DESCRIPTOR* pDescriptor) {
    u8 record[PAL_KMDRV_SIMPLE_RECORD_SIZE];
    palWinUsbExtSimpleRecordPriv(record, sizeof(record), alternateSetting, 0, 0, 0);
    // Zeroed so that any part the driver does not fill reads as zero in *pDescriptor.
    u8 answer[sizeof(USB_INTERFACE_DESCRIPTOR)] = {};
    u32 returned = 0;
    if (!_extIoctl(pIface, KMDRV_IOCTL_QUERY_INTERFACE_SETTINGS, record, sizeof(record), answer, sizeof(answer),
                   &returned)) {
        return FALSE;
    }
    // Any non-zero count is accepted, and the whole zero-padded buffer is copied out.
    if (returned == 0) return _extRefused();
    palMemCpy(pDescriptor, answer, sizeof(answer));
    return TRUE;
}

// Flags 0 opens the path without FILE_FLAG_OVERLAPPED, which the synchronous DeviceIoControl calls
// in this table rely on.
u32 _extDeviceOpen(PalWinUsbIface* pIface) { return palWinUsbDeviceFileOpenPriv(pIface, 0); }

u32 _extDeviceClose(PalWinUsbIface* pIface) {
    // exchange takes the handle and leaves null in one step. A second close, or a racing one,
    // finds null and does not close the handle twice.
    HANDLE file = pIface->hDeviceFile.exchange(nullptr);
    if (file != nullptr) CloseHandle(file);
    return KRO_RESULT_OK;
}

// This table loads no library and holds nothing besides the device handle, which _extDeviceClose
// releases, so clean-up has nothing to free.
u32 _extCleanup(PalWinUsbIface* pIface) { return KRO_RESULT_OK; }

}  // namespace

// [0..7] 0  [8] arg1  [9] arg2  [10..11] arg3  [12..15] arg4
u32 palWinUsbExtSimpleRecordPriv(u8* pRecord, u32 size, u8 arg1, u8 arg2, u16 arg3, u32 arg4) {
    // Returns 0 and writes nothing when size is too small; otherwise it returns the fixed record
    // size.
    if (size < PAL_KMDRV_SIMPLE_RECORD_SIZE) return 0;
    // Zeroing first makes bytes 0..7, and any argument passed as 0, read as zero.
    palMemSet(pRecord, 0, PAL_KMDRV_SIMPLE_RECORD_SIZE);
    pRecord[8] = arg1;
    pRecord[9] = arg2;
    kro::storeLe16(pRecord + 10, arg3);
    kro::storeLe32(pRecord + 12, arg4);
    return PAL_KMDRV_SIMPLE_RECORD_SIZE;
}

// [0..7] 0  [8] pipe id  [9..11] 0  [12..15] policy type  [16..19] value length
// [20..] value  then 3 zero bytes
u32 palWinUsbExtPolicyRecordPriv(u8* pRecord, u32 size, u8 pipeId, u32 policyType, u32 valueLength,
                                 const void* pValue) {
    // Checked before adding so the sum cannot wrap. On overflow or a short buffer the function
    // returns 0 and leaves pRecord untouched.
    if (valueLength > 0xFFFFFFFFu - PAL_KMDRV_RECORD_OVERHEAD) return 0;
    u32 length = valueLength + PAL_KMDRV_RECORD_OVERHEAD;
    if (size < length) return 0;
    // The memset also covers the 3 bytes between the pipe id and the policy type, and the tail
    // after the value.
    palMemSet(pRecord, 0, length);
    pRecord[8] = pipeId;
    kro::storeLe32(pRecord + 12, policyType);
    kro::storeLe32(pRecord + 16, valueLength);
    // A zero valueLength copies nothing, so pValue is not read in that case.
    if (valueLength != 0) palMemCpy(pRecord + 20, pValue, valueLength);
    return length;
}

// [0..7] 0  [8] pipe id  [9..11] 0  [12..15] length  [16..] data  then 7 zero bytes
u32 palWinUsbExtWriteRecordPriv(u8* pRecord, u32 size, u8 pipeId, const u8* pData, u32 length) {
    // Same bound as in palWinUsbExtPolicyRecordPriv. The function returns 0 without writing when
    // this check or the size check fails.
    if (length > 0xFFFFFFFFu - PAL_KMDRV_RECORD_OVERHEAD) return 0;
    u32 recordLength = length + PAL_KMDRV_RECORD_OVERHEAD;
    if (size < recordLength) return 0;
    palMemSet(pRecord, 0, recordLength);
    pRecord[8] = pipeId;
    kro::storeLe32(pRecord + 12, length);
    // For length 3 the data fills bytes 16..18, and every byte from 19 to the end stays zero.
    if (length != 0) palMemCpy(pRecord + 16, pData, length);
    return recordLength;
}

// OUT: [0..7] 0  [8..11] data length  [12..19] set-up  [20..] data  then 3 zero bytes
// IN:  [0..7] 0  [8..11] 8  [12..19] set-up  then 3 zero bytes
u32 palWinUsbExtControlRecordPriv(u8* pRecord, u32 size, const WINUSB_SETUP_PACKET* pSetup, const u8* pData,
                                  u32 length) {
    // The direction comes from bit 7 of RequestType: 0xC0 gives IN and 0x40 gives OUT.
    bool in = (pSetup->RequestType & 0x80u) != 0;
    // An IN record carries no data, so pData and length are ignored and the record is just the
    // overhead.
    u32 dataLength = in ? 0 : length;
    if (dataLength > 0xFFFFFFFFu - PAL_KMDRV_RECORD_OVERHEAD) return 0;
    u32 recordLength = dataLength + PAL_KMDRV_RECORD_OVERHEAD;
    if (size < recordLength) return 0;
    palMemSet(pRecord, 0, recordLength);
    // OUT with length 5: the field holds 5, the data sits at 20..24 and the record is 5 plus the
    // overhead. IN: the field holds sizeof(WINUSB_SETUP_PACKET).
    kro::storeLe32(pRecord + 8, in ? static_cast<u32>(sizeof(WINUSB_SETUP_PACKET)) : length);
    // The set-up occupies bytes 12..19.
    _putSetup(pRecord + 12, pSetup);
    if (dataLength != 0) palMemCpy(pRecord + 20, pData, dataLength);
    return recordLength;
}

u32 palWinUsbQueryInterfaceExternal(PalWinUsbIface** ppIface) {
    PalWinUsbIface* pIface = palWinUsbIfaceNewPriv();
    if (pIface == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    // The shared counters only count; neither frees the table when the count reaches zero.
    pIface->pfnAddRef = palWinUsbIfaceAddRefPriv;
    pIface->pfnRelease = palWinUsbIfaceReleasePriv;
    pIface->pfnWinUsbInitialize = _extInitialize;
    pIface->pfnWinUsbFree = _extFree;
    pIface->pfnWinUsbQueryPipe = _extQueryPipe;
    pIface->pfnWinUsbResetPipe = _extResetPipe;
    pIface->pfnWinUsbReadPipe = _extReadPipe;
    pIface->pfnWinUsbWritePipe = _extWritePipe;
    pIface->pfnWinUsbAbortPipe = _extAbortPipe;
    pIface->pfnWinUsbSetPipePolicy = _extSetPipePolicy;
    pIface->pfnWinUsbGetPipePolicy = _extGetPipePolicy;
    pIface->pfnWinUsbControlTransfer = _extControlTransfer;
    pIface->pfnWinUsbGetDescriptor = _extGetDescriptor;
    pIface->pfnWinUsbSetPowerPolicy = _extSetPowerPolicy;
    pIface->pfnWinUsbGetPowerPolicy = _extGetPowerPolicy;
    pIface->pfnWinUsbQueryInterfaceSettings = _extQueryInterfaceSettings;
    // Reset closes through pfnDeviceClose, here _extDeviceClose, and then restarts the device node
    // named by pDevicePath.
    pIface->pfnDeviceReset = palWinUsbDeviceResetPriv;
    pIface->pfnDeviceOpen = _extDeviceOpen;
    pIface->pfnDeviceClose = _extDeviceClose;
    pIface->pfnCleanup = _extCleanup;
    *ppIface = pIface;
    // *ppIface is written only on success. On allocation failure it keeps whatever the caller had
    // in it.
    return KRO_RESULT_OK;
}
