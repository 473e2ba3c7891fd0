// Inside of the platform USB driver: the device record, the access table that each
// device owns, the HID context, and the operations the driver files share.
//
// Threads: the main thread calls every public operation; the device's event thread
// reads interrupt records (interrupt pipe or HID collection) and calls the armed
// callback. Fields that both touch are either atomics or guarded by the lock named
// beside them.
#pragma once

#include <atomic>

#include "kroResult.h"
#include "kroTypes.h"
#include "palDebugLog.h"
#include "palRuntime.h"
#include "palSync.h"
#include "palUsb.h"
#include "winapi/fileio.h"
#include "winapi/usbhostobject.h"
#include "winapi/winusb.h"

typedef struct PalWinUsbIface PalWinUsbIface;
typedef IUsbHostAccess PalWinUsbHostIface;

// Size of the buffer a HID input report is read into, and the most one read asks for.
#define PAL_HID_READ_BUFFER_SIZE 516u
#define PAL_HID_REPORT_READ_LENGTH 62u
#define PAL_HID_INTERRUPT_REPORT_ID 0x12u
#define PAL_HID_RECV_FAILED 0xFFFFFFFFu

// Largest endpoint-0 chunk, and how often an endpoint-0 read chunk that timed out or
// failed without an error code is sent again at most; the reply time-out bounds the
// retries too.
#define PAL_USB_EP0_CHUNK_MAX 4096u
#define PAL_USB_EP0_READ_RETRY_MAX 10u

// Time-out that a stopping device puts on its interrupt pipe, so that an interrupt
// read that starts after the stop's abort ends by itself at once.
#define PAL_USB_STOP_READ_TIMEOUT_MS 1u

// ---- Access table ------------------------------------------------------------
// Every slot takes the table first (slot 20 takes the device). BOOL results are
// non-zero for success with the last error set on failure; u32 results are statuses.
// Slots take no locks; they are called from the main thread and the event thread.
typedef u32 (*PalUsbPfnAddRef)(PalWinUsbIface* pIface);   // new count
typedef u32 (*PalUsbPfnRelease)(PalWinUsbIface* pIface);  // new count
typedef BOOL (*PalUsbPfnInitialize)(PalWinUsbIface* pIface);
typedef BOOL (*PalUsbPfnFree)(PalWinUsbIface* pIface);
typedef BOOL (*PalUsbPfnQueryPipe)(PalWinUsbIface* pIface, u8 alternateSetting, u8 pipeIndex,
                                   WINUSB_PIPE_INFORMATION* pPipeInfo);
typedef BOOL (*PalUsbPfnPipeOp)(PalWinUsbIface* pIface, u8 pipeId);  // reset, abort
typedef BOOL (*PalUsbPfnPipeTransfer)(PalWinUsbIface* pIface, u8 pipeId, u8* pBuffer, u32 length,
                                      u32* pTransferred, OVERLAPPED* pOverlapped);
typedef BOOL (*PalUsbPfnSetPipePolicy)(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32 valueLength,
                                       void* pValue);
typedef BOOL (*PalUsbPfnGetPipePolicy)(PalWinUsbIface* pIface, u8 pipeId, u32 policyType, u32* pValueLength,
                                       void* pValue);
typedef BOOL (*PalUsbPfnControlTransfer)(PalWinUsbIface* pIface, WINUSB_SETUP_PACKET setup, u8* pBuffer, u32 length,
                                         u32* pTransferred, OVERLAPPED* pOverlapped);
typedef BOOL (*PalUsbPfnGetDescriptor)(PalWinUsbIface* pIface, u8 type, u8 index, u16 languageId, u8* pBuffer,
                                       u32 length, u32* pTransferred);
typedef BOOL (*PalUsbPfnSetPowerPolicy)(PalWinUsbIface* pIface, u32 policyType, u32 valueLength, void* pValue);
typedef BOOL (*PalUsbPfnGetPowerPolicy)(PalWinUsbIface* pIface, u32 policyType, u32* pValueLength, void* pValue);
typedef BOOL (*PalUsbPfnQueryInterfaceSettings)(PalWinUsbIface* pIface, u8 alternateSetting,
                                                USB_INTERFACE_DESCRIPTOR* pDescriptor);
typedef BOOL (*PalUsbPfnDeviceReset)(PalWinUsbIface* pIface);
typedef u32 (*PalUsbPfnDeviceStatus)(PalWinUsbIface* pIface);  // open, close, clean-up
typedef u32 (*PalUsbPfnDeviceReopen)(PalWinUsbDevice* pDevice);

// Entry points of "WINUSB.DLL" (the two power-policy entries are never filled).
typedef struct PalWinUsbFunctions {
    PalModule hModule;
    PFN_WinUsb_Initialize pfnInitialize;
    PFN_WinUsb_Free pfnFree;
    PFN_WinUsb_GetDescriptor pfnGetDescriptor;
    PFN_WinUsb_QueryPipe pfnQueryPipe;
    PFN_WinUsb_ReadPipe pfnReadPipe;
    PFN_WinUsb_WritePipe pfnWritePipe;
    PFN_WinUsb_AbortPipe pfnAbortPipe;
    PFN_WinUsb_ControlTransfer pfnControlTransfer;
    PFN_WinUsb_ResetPipe pfnResetPipe;
    void* pfnSetPowerPolicy;
    void* pfnGetPowerPolicy;
    PFN_WinUsb_SetPipePolicy pfnSetPipePolicy;
    PFN_WinUsb_GetPipePolicy pfnGetPipePolicy;
    PFN_WinUsb_QueryInterfaceSettings pfnQueryInterfaceSettings;
} PalWinUsbFunctions;

struct PalWinUsbIface {
    PalUsbPfnAddRef pfnAddRef;                                  // 0  count + 1
    PalUsbPfnRelease pfnRelease;                                // 1  count - 1
    PalUsbPfnInitialize pfnWinUsbInitialize;                    // 2
    PalUsbPfnFree pfnWinUsbFree;                                // 3
    PalUsbPfnQueryPipe pfnWinUsbQueryPipe;                      // 4
    PalUsbPfnPipeOp pfnWinUsbResetPipe;                         // 5
    PalUsbPfnPipeTransfer pfnWinUsbReadPipe;                    // 6
    PalUsbPfnPipeTransfer pfnWinUsbWritePipe;                   // 7
    PalUsbPfnPipeOp pfnWinUsbAbortPipe;                         // 8  safe from any thread
    PalUsbPfnSetPipePolicy pfnWinUsbSetPipePolicy;              // 9
    PalUsbPfnGetPipePolicy pfnWinUsbGetPipePolicy;              // 10
    PalUsbPfnControlTransfer pfnWinUsbControlTransfer;          // 11
    PalUsbPfnGetDescriptor pfnWinUsbGetDescriptor;              // 12
    PalUsbPfnSetPowerPolicy pfnWinUsbSetPowerPolicy;            // 13
    PalUsbPfnGetPowerPolicy pfnWinUsbGetPowerPolicy;            // 14
    PalUsbPfnQueryInterfaceSettings pfnWinUsbQueryInterfaceSettings;  // 15
    PalUsbPfnDeviceReset pfnDeviceReset;                        // 16 close and restart the device
    PalUsbPfnDeviceStatus pfnDeviceOpen;                        // 17 210 when the path cannot be opened
    PalUsbPfnDeviceStatus pfnDeviceClose;                       // 18 always 0
    PalUsbPfnDeviceStatus pfnCleanup;                           // 19 gives back what the build took
    PalUsbPfnDeviceReopen pfnDeviceReopen;                      // 20

    char* pDevicePath;  // copy owned by the table
    u32 refCount;       // users of the device (main thread only)

    // Implementation data. The handles are replaced by the main thread (reopen) while
    // the event thread may be reading through them, hence atomics; a stale handle
    // only makes the slot fail.
    PalWinUsbHostIface* pHost;  // host object (id 2); the reference QueryInterface took
    std::atomic<HANDLE> hDeviceFile;              // WinUSB and kernel-mode driver
    PalWinUsbFunctions* pFunctions;               // WinUSB only
    std::atomic<WINUSB_INTERFACE_HANDLE> hWinUsb;  // WinUSB only
};

// ---- HID collection ----------------------------------------------------------
typedef struct PalWinHidCtx {
    HANDLE hFile;                   // null while no collection is open
    PalSyncObject* pReadEvent;      // manual-reset; exists exactly while hFile does
    PalCriticalSection* pReadLock;  // serialises reads; exists exactly while hFile does
    u32 vendorId;
    u32 productId;
    u32 inUse;  // set by the first open attempt, never cleared

    // Created with the device, kept for its life. hFile, pReadEvent and pReadLock
    // change only while both locks are held, so either lock suffices to read them.
    PalCriticalSection* pOpenLock;   // serialises open and close of the collection
    PalCriticalSection* pStateLock;  // guards readActive, abortRequested and the handles
    PalSyncObject* pIdleEvent;       // auto-reset; set when a read leaves
    PalSyncObject* pStopEvent;       // manual-reset; set once the device closes
    u32 readActive;                  // a read holds the handles (pStateLock)
    u32 abortRequested;              // the running read is to end now (pStateLock)
    u32 stopping;                    // the device closes: no read starts, searches end (pStateLock)
} PalWinHidCtx;

// ---- Device ------------------------------------------------------------------
typedef struct PalWinUsbEventThread {
    PalSyncObject* pThread;
    u32 threadId;
    PalSyncObject* pWakeEvent;  // auto-reset; signalled by arming and by stopping
    std::atomic<u32> stop;
} PalWinUsbEventThread;

typedef struct PalWinUsbPipe {
    std::atomic<u8> endpointIndex;  // index within the interface
    std::atomic<u32> present;
} PalWinUsbPipe;

// Transfer modes.
enum {
    PAL_USB_MODE_BULK = 0,        // both bulk pipes
    PAL_USB_MODE_EP0 = 1,         // no reply pipe: reads and writes on endpoint 0
    PAL_USB_MODE_REPLY_ONLY = 2,  // reads on the reply pipe, writes as one control transfer
};

struct PalWinUsbDevice {
    PalWinHidCtx hidCtx;
    PalWinUsbEventThread eventThread;
    PalCriticalSection* pListenLock;

    // Guarded by pListenLock.
    PalUsbEventCallback callback;
    void* context;
    u32 listening;
    u32 interruptStatus;                        // status of the read that ended the last armed wait
    u8 interruptData[PAL_USB_INTERRUPT_DATA_SIZE];  // the record delivered last
    u32 armGeneration;                          // grows with every arming
    u32 pendingValid;                           // a record read while nobody was armed
    u8 pendingData[PAL_USB_INTERRUPT_DATA_SIZE];

    PalWinUsbPipe pipes[PAL_USB_PIPE_COUNT];
    PalWinUsbIface* pIface;
    std::atomic<u32> transferMode;
    u32 replyStale;  // a reply read failed: drain the reply pipe before the next write (main thread)
    // Endpoint-0 mode: how long a reply read may take in all, the reply pipe's time-out
    // in its place (default PAL_USB_PIPE_TIMEOUT_DEFAULT, set by request 6 for the
    // reply pipe); the control pipe's own time-out follows it.
    std::atomic<u32> ep0ReplyTimeoutMs;
    // Device arrivals counted just before the last reset (request 1) made the device
    // leave, kept until a handle open succeeds: a reopen that finds the handle dead
    // blocks until the device has arrived after it. 0 when no reset is pending (none
    // made, or it failed): the device being there is then enough. Main thread only.
    u64 arrivalMark;
};

// palUsbDriver.cpp
u32 palWinUsbDeviceOpen(const char* pDevicePath, PalWinUsbDevice** ppDevice, const PalUsbDriverOpenParams* pParams);
u32 palWinUsbDeviceHandleOpen(PalWinUsbDevice* pDevice);
u32 palWinUsbDeviceHandleReopen(PalWinUsbDevice* pDevice);
u32 palWinUsbCheckHandleInvalidated(PalWinUsbDevice* pDevice, u32* pInvalidated);
u32 palWinUsbGetDeviceDescriptor(PalWinUsbDevice* pDevice, u8* pDescriptor);
u32 palWinUsbGetVidPid(PalWinUsbDevice* pDevice, u8* pDst);
u32 _palWinUsbReset(PalWinUsbDevice* pDevice);

// palUsbTransfer.cpp
u32 palWinUsbBulkRead(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex, u8* pBuffer, u32 length,
                      u32* pTransferred, OVERLAPPED* pOverlapped);
u32 palWinUsbBulkWrite(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex, const u8* pData, u32 length,
                       OVERLAPPED* pOverlapped);
u32 palWinUsbStopPendingTransfers(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex);
u32 palWinUsbSetPipeTimeout(PalWinUsbDevice* pDevice, u8 endpointIndex, u32 timeoutMs);
u32 palWinUsbGetPipeTimeout(PalWinUsbDevice* pDevice, u8 endpointIndex, u32* pTimeoutMs);
u32 palWinUsbBulkReadEP0(PalWinUsbDevice* pDevice, u32 flags, u8 request, u8* pBuffer, u32 length,
                         u32* pTransferred, OVERLAPPED* pOverlapped);
u32 palWinUsbBulkWriteEp0InEp1Out(PalWinUsbDevice* pDevice, u32 flags, u8 request, const u8* pData, u32 length,
                                  OVERLAPPED* pOverlapped);
u32 palWinUsbBulkWriteEp0InEp0Out(PalWinUsbDevice* pDevice, u32 flags, u8 request, const u8* pData, u32 length,
                                  OVERLAPPED* pOverlapped);
// Discard whatever waits on the reply pipe (a reply that came after its read gave up).
void palWinUsbFlushReplyPipePriv(PalWinUsbDevice* pDevice);
// Endpoint-0 mode: the time a reply read may take, applied to the control pipe's
// PIPE_TRANSFER_TIMEOUT too. 0, or 202 ("pfnWinUsbSetPipePolicy failed (%d)").
u32 palWinUsbSetEp0ReplyTimeoutPriv(PalWinUsbDevice* pDevice, u32 timeoutMs);

// palUsbEvent.cpp
u32 palWinUsbEventThreadStart(PalThreadProc threadProc, PalWinUsbDevice* pDevice, PalWinUsbEventThread* pThread);
u32 palWinUsbEventThreadStop(PalWinUsbDevice* pDevice, PalWinUsbEventThread* pThread);
u32 palWinUsbEventProc(void* pArgument);
u32 palWinUsbEventListenStart(PalWinUsbDevice* pDevice, const PalUsbEventListenParams* pParams);
u32 palWinUsbEventListenStop(PalWinUsbDevice* pDevice);
u32 palWinUsbInterruptRead(PalWinUsbDevice* pDevice, u8* pBuffer, u32 length);
u32 palWinUsbInterruptDataGet(PalWinUsbDevice* pDevice, BlobData* pData);
// The device closes: end whatever read the event thread has in flight (interrupt
// pipe and HID) and make every read that starts later end at once, so the cancel
// holds even when it lands before the read has begun.
void palWinUsbCancelPendingReadsPriv(PalWinUsbDevice* pDevice);
// Forget the record and status of the last armed wait (after a reopen).
void palWinUsbInterruptDataClearPriv(PalWinUsbDevice* pDevice);

// palWinHid.cpp
u32 palWinHidCtxInitPriv(PalWinHidCtx* pCtx);
void palWinHidCtxUninitPriv(PalWinHidCtx* pCtx);
u32 palWinHidOpen(u32 vendorId, u32 productId, PalWinHidCtx* pCtx);
u32 palWinHidRecv(PalWinHidCtx* pCtx, u8* pBuffer, u32 length, u32 timeoutMs);
void palWinHidClose(PalWinHidCtx* pCtx);
// The device closes: a read in flight ends at once (PAL_HID_RECV_FAILED), no read
// starts from now on, and an open's search ends at its next pause. Never undone.
void palWinHidStopPriv(PalWinHidCtx* pCtx);
// 1 when a collection is open.
u32 palWinHidIsOpenPriv(PalWinHidCtx* pCtx);

// palWinUsbIface.cpp and the three fillings
u32 palWinUsbQueryInterface(PalWinUsbIface** ppIface, u8 interfaceId, void* pHostObject);
u32 palWinUsbQueryInterfaceLegacy(PalWinUsbIface** ppIface);
u32 palWinUsbQueryInterfaceExternal(PalWinUsbIface** ppIface);
u32 palWinUsbQueryInterfaceInternal(PalWinUsbIface** ppIface, void* pHostObject);
// Gives back a table that a build or an open produced (the build's own resources
// through pfnCleanup, the path copy, the record).
void palWinUsbIfaceFreePriv(PalWinUsbIface* pIface);
// A new empty table (tracked memory); null, logged, when memory runs out.
PalWinUsbIface* palWinUsbIfaceNewPriv(void);
// Slots that the WinUSB and kernel-driver tables share: a plain reference count,
// the device path opened with the table's file flags (logged on failure), and a
// device reset as close then device-node restart.
u32 palWinUsbIfaceAddRefPriv(PalWinUsbIface* pIface);
u32 palWinUsbIfaceReleasePriv(PalWinUsbIface* pIface);
u32 palWinUsbDeviceFileOpenPriv(PalWinUsbIface* pIface, DWORD flags);
BOOL palWinUsbDeviceResetPriv(PalWinUsbIface* pIface);
u32 palWinUsbInitialize(PalWinUsbIface* pIface);
u32 palWinUsbCleanup(PalWinUsbIface* pIface);
BOOL palWinUsbRestartDevice(const char* pDevicePath);
// Device node of a device-interface path; 0 when it cannot be found.
u32 palWinUsbLocateDevNode(const char* pDevicePath);

// Request records of the kernel-mode driver (palWinUsbExternal.cpp). Each writes the
// record into pRecord, whose size the caller gives, and answers the record's length,
// or 0 when it does not fit.
#define PAL_KMDRV_SIMPLE_RECORD_SIZE 16u
#define PAL_KMDRV_RECORD_OVERHEAD 23u
u32 palWinUsbExtSimpleRecordPriv(u8* pRecord, u32 size, u8 arg1, u8 arg2, u16 arg3, u32 arg4);
u32 palWinUsbExtPolicyRecordPriv(u8* pRecord, u32 size, u8 pipeId, u32 policyType, u32 valueLength,
                                 const void* pValue);
u32 palWinUsbExtWriteRecordPriv(u8* pRecord, u32 size, u8 pipeId, const u8* pData, u32 length);
u32 palWinUsbExtControlRecordPriv(u8* pRecord, u32 size, const WINUSB_SETUP_PACKET* pSetup, const u8* pData,
                                  u32 length);
