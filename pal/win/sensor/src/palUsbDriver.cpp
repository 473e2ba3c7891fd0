// Public face of the USB driver: open and close of a device, pipe discovery, reset
// and reopen, the device descriptor, and the numbered driver requests.
#include <new>

#include "kroBytes.h"
#include "palMem.h"
#include "palPersistentData.h"
#include "palResult.h"
#include "palRuntime.h"
#include "palUsbPriv.h"
#include "winapi/kernel32.h"
#include "winapi/usbdevice.h"

// Implements the USB driver's entry points on top of an interface table reached through pIface.
// Opening builds a PalWinUsbDevice step by step: the interface, a copy of the path, a handle open
// with pipe discovery, a listen lock, the HID context and the event thread. Any failure tears the
// partial device down through _palUsbDeviceFree. A hardware reset stores an arrival count in
// arrivalMark; a later reopen waits within a one-second budget for an arrival after that mark, and
// a successful open clears it. palUsbDriverIoControl dispatches numbered requests to helpers that
// check buffers and move little-endian values, and shared devices are counted through pfnAddRef
// and pfnRelease.
#define PAL_USB_DESCRIPTOR_SIZE 18u
// Five bytes: product id and vendor id as two little-endian u16 values, then the device subclass
// byte, in the order palWinUsbGetVidPid writes them.
#define PAL_USB_VID_PID_SIZE 5u
#define PAL_USB_HID_SUBCLASS 0x81u
// The arrival wait and the reopen loop measure this from one start tick, so their waits and
// retries together stay near one second.
#define PAL_USB_REOPEN_BUDGET_MS 1000u
#define PAL_USB_REOPEN_RETRY_MS 50u

namespace {

// Marks every pipe absent with index 0, so a pipe found by an earlier open but missing now is not
// used after rediscovery.
void _palUsbPipeTableClear(PalWinUsbDevice* pDevice) {
    for (PalWinUsbPipe& pipe : pDevice->pipes) {
        pipe.present.store(0);
        pipe.endpointIndex.store(0);
    }
}

void _palUsbPipeSet(PalWinUsbDevice* pDevice, u32 pipeId, u8 endpointIndex) {
    // The index is written before the flag that the pipe time-out requests test before they read
    // the index.
    pDevice->pipes[pipeId].endpointIndex.store(endpointIndex);
    pDevice->pipes[pipeId].present.store(1);
}

// Takes down a device whose open failed part-way or whose last user closed it. The
// event thread has ended before anything it touches is freed.
void _palUsbDeviceFree(PalWinUsbDevice* pDevice) {
    palWinUsbEventThreadStop(pDevice, &pDevice->eventThread);
    PalWinUsbIface* pIface = pDevice->pIface;
    // pIface is null when the interface query failed during open; then there is no handle to close
    // and no interface to free.
    if (pIface != nullptr) {
        if (pIface->pfnDeviceClose != nullptr) pIface->pfnDeviceClose(pIface);
        palWinUsbIfaceFreePriv(pIface);
        pDevice->pIface = nullptr;
    }
    if (pDevice->pListenLock != nullptr) palCriticalSectionFree(pDevice->pListenLock);
    palWinHidClose(&pDevice->hidCtx);
    palWinHidCtxUninitPriv(&pDevice->hidCtx);
    pDevice->~PalWinUsbDevice();
    PAL_MEM_FREE(pDevice);
}

// Reads the pipe's PIPE_TRANSFER_TIMEOUT and sets its policies after discovery.
u32 _palUsbPipePoliciesSet(PalWinUsbDevice* pDevice, u32 pipeId, u32 shortPacketTerminate) {
    PalWinUsbIface* pIface = pDevice->pIface;
    WINUSB_PIPE_INFORMATION info = {};
    // The query maps the stored endpoint index back to the pipe id that the policy calls need.
    if (!pIface->pfnWinUsbQueryPipe(pIface, 0, pDevice->pipes[pipeId].endpointIndex.load(), &info)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbQueryPipe failed (%d)", (int)GetLastError());
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    // Only the request pipe asks for this (the open steps pass 1 for it); the reply pipe passes 0.
    if (shortPacketTerminate) {
        u8 terminate = 1;
        if (!pIface->pfnWinUsbSetPipePolicy(pIface, info.PipeId, SHORT_PACKET_TERMINATE, sizeof(terminate),
                                            &terminate)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbSetPipePolicy failed (%d)", (int)GetLastError());
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
    }
    // Every discovered pipe gets the same default time-out, whatever it had before.
    u32 timeout = PAL_USB_PIPE_TIMEOUT_DEFAULT;
    if (!pIface->pfnWinUsbSetPipePolicy(pIface, info.PipeId, PIPE_TRANSFER_TIMEOUT, sizeof(timeout), &timeout)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbSetPipePolicy failed (%d)", (int)GetLastError());
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    return KRO_RESULT_OK;
}

// Opens the handle, initialises WinUSB, rediscovers the pipes of alternate setting 0, picks the
// transfer mode and sets pipe policies. A failure returns at once and leaves whatever was opened
// still open; palWinUsbDeviceHandleOpen closes it.
u32 _palUsbHandleOpenSteps(PalWinUsbDevice* pDevice) {
    PalWinUsbIface* pIface = pDevice->pIface;
    u32 status = pIface->pfnDeviceOpen(pIface);
    if (status != KRO_RESULT_OK) return status;

    if (!pIface->pfnWinUsbInitialize(pIface)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_Initialize failed: '%s'. (%d)", pIface->pDevicePath,
                        (int)GetLastError());
        return KRO_RESULT_SENSOR_DRV_OPEN_FAILED;
    }

    USB_INTERFACE_DESCRIPTOR interface = {};
    // Alternate setting 0 of the interface supplies the endpoint count that the loop below walks.
    if (!pIface->pfnWinUsbQueryInterfaceSettings(pIface, 0, &interface)) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Get interface descriptor failed, err=%d", (int)GetLastError());
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }

    _palUsbPipeTableClear(pDevice);
    for (u32 index = 0; index < interface.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION info = {};
        // An endpoint whose query or reset fails is skipped rather than fatal; it simply stays
        // absent in the pipe table.
        if (!pIface->pfnWinUsbQueryPipe(pIface, 0, static_cast<u8>(index), &info)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_QueryPipe failed.");
            continue;
        }
        if (!pIface->pfnWinUsbResetPipe(pIface, info.PipeId)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_FlushPipe failed.");
            continue;
        }
        // Bit 7 of the endpoint address marks a device-to-host endpoint in USB, so bulk IN becomes
        // the reply pipe and bulk OUT the request pipe. When two endpoints of one kind exist, the
        // later index overwrites the earlier.
        if (info.PipeType == UsbdPipeTypeBulk && (info.PipeId & 0x80u) != 0) {
            PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "Setting replyBulkEndpoint to %d.", (int)index);
            _palUsbPipeSet(pDevice, PAL_USB_PIPE_REPLY, static_cast<u8>(index));
        } else if (info.PipeType == UsbdPipeTypeBulk) {
            PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "Setting requestBulkEndpoint to %d.", (int)index);
            _palUsbPipeSet(pDevice, PAL_USB_PIPE_REQUEST, static_cast<u8>(index));
        } else if (info.PipeType == UsbdPipeTypeInterrupt) {
            PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "Setting interruptEndpoint to %d.", (int)index);
            _palUsbPipeSet(pDevice, PAL_USB_PIPE_INTERRUPT, static_cast<u8>(index));
        }
    }

    u32 replyPresent = pDevice->pipes[PAL_USB_PIPE_REPLY].present.load();
    u32 requestPresent = pDevice->pipes[PAL_USB_PIPE_REQUEST].present.load();
    // Reply and request pipes together give bulk mode, and a reply pipe alone gives reply-only. A
    // request pipe without a reply pipe, or no bulk pipe at all, falls back to endpoint 0.
    if (replyPresent && requestPresent) {
        pDevice->transferMode.store(PAL_USB_MODE_BULK);
    } else if (replyPresent) {
        pDevice->transferMode.store(PAL_USB_MODE_REPLY_ONLY);
    } else {
        pDevice->transferMode.store(PAL_USB_MODE_EP0);
    }

    if (replyPresent) {
        status = _palUsbPipePoliciesSet(pDevice, PAL_USB_PIPE_REPLY, 0);
        if (status != KRO_RESULT_OK) return status;
    }
    if (requestPresent) {
        status = _palUsbPipePoliciesSet(pDevice, PAL_USB_PIPE_REQUEST, 1);
        if (status != KRO_RESULT_OK) return status;
    }
    // Replies on endpoint 0 get the reply pipe's default time-out. A control pipe that
    // refuses it keeps its own; the read's clock still ends the retries in time.
    pDevice->ep0ReplyTimeoutMs.store(PAL_USB_PIPE_TIMEOUT_DEFAULT);
    if (!replyPresent) palWinUsbSetEp0ReplyTimeoutPriv(pDevice, PAL_USB_PIPE_TIMEOUT_DEFAULT);
    pDevice->replyStale = 0;
    return KRO_RESULT_OK;
}

}  // namespace

// Wraps the open steps. The caller must already have set pIface and filled its pDevicePath,
// because the steps and the close below both use them.
u32 palWinUsbDeviceHandleOpen(PalWinUsbDevice* pDevice) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = _palUsbHandleOpenSteps(pDevice);
    if (status != KRO_RESULT_OK) {
        // Nothing of a failed attempt stays open: a retry opens everything afresh.
        pDevice->pIface->pfnDeviceClose(pDevice->pIface);
    } else {
        pDevice->arrivalMark = 0;  // the device is back: no reset is pending any more
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// One look at the old handle: its pipe at index 0 and that pipe's time-out. The
// handle dies at once here, when the device leaves or when the reset closes it, so a
// handle that answers now is alive and nothing is worth waiting for.
u32 palWinUsbCheckHandleInvalidated(PalWinUsbDevice* pDevice, u32* pInvalidated) {
    // The result is always OK and callers read only *pInvalidated; a failure of either query
    // counts as a dead handle.
    PalWinUsbIface* pIface = pDevice->pIface;
    WINUSB_PIPE_INFORMATION info = {};
    if (!pIface->pfnWinUsbQueryPipe(pIface, 0, 0, &info)) {
        PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "WinUsb_QueryPipe failed (%d)", (int)GetLastError());
        *pInvalidated = 1;
        return KRO_RESULT_OK;
    }
    u32 timeout = 0;
    u32 length = sizeof(timeout);
    if (!pIface->pfnWinUsbGetPipePolicy(pIface, info.PipeId, PIPE_TRANSFER_TIMEOUT, &length, &timeout)) {
        PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "WinUsb_GetPipePolicy failed (%d)", (int)GetLastError());
        *pInvalidated = 1;
        return KRO_RESULT_OK;
    }
    *pInvalidated = 0;
    return KRO_RESULT_OK;
}

namespace {

// Blocks on the arrival notification until the device is back (arrived after the
// mark `since`, or ever when it is 0, and present now) or the reopen's budget,
// counted from start on the layer's clock, is spent. 1 when it is back.
u32 _palUsbWaitForArrival(PalWinUsbDevice* pDevice, u64 since, u32 start) {
    for (;;) {
        // Each pass gives the wait only what remains of the budget: started at tick 1000 and now
        // at 1300, elapsed is 300 and left is 700. Once the budget is spent, left is 0 and the
        // wait becomes a single presence check. Any error other than a time-out ends the wait at
        // once with 0.
        u32 elapsed = palGetTickCount() - start;
        u32 left = elapsed < PAL_USB_REOPEN_BUDGET_MS ? PAL_USB_REOPEN_BUDGET_MS - elapsed : 0;
        DWORD result = winapi::usbWaitArrival(pDevice->pIface->pDevicePath, since, left);
        if (result == ERROR_SUCCESS) return 1;
        // A wait cut short by rounding of the time scale waits out the rest.
        if (result != ERROR_SEM_TIMEOUT || left == 0) return 0;
    }
}

}  // namespace

// After a reset the device is away for its re-enumeration: the reopen blocks on its
// arrival instead of polling, then opens the handle. Without a pending reset a dead
// handle means the device left by itself; the reopen takes it back as soon as it is
// there. An open that still fails with the device back (it refused its
// initialisation, or left again) is tried again 50 ms later, within the same second.
u32 palWinUsbDeviceHandleReopen(PalWinUsbDevice* pDevice) {
    if (pDevice == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Invalid USB device handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 invalidated = 0;
    // The status is ignored and only the flag decides; a live handle is returned untouched with
    // OK.
    palWinUsbCheckHandleInvalidated(pDevice, &invalidated);
    if (!invalidated) return KRO_RESULT_OK;

    // HID is closed along with the handle and the open below does not reopen it;
    // palWinUsbGetVidPid opens it again for a device with the HID subclass.
    palWinHidClose(&pDevice->hidCtx);
    pDevice->pIface->pfnDeviceClose(pDevice->pIface);

    u32 start = palGetTickCount();
    u32 status;
    for (;;) {
        // Whatever ends the wait, the open is tried.
        _palUsbWaitForArrival(pDevice, pDevice->arrivalMark, start);
        status = palWinUsbDeviceHandleOpen(pDevice);
        if (status == KRO_RESULT_OK) return KRO_RESULT_OK;
        // The budget is checked only after an open. A failure at 980 ms sleeps 50 ms, the next
        // wait gets 0 ms, and one more open runs near 1030 ms before the loop gives up with that
        // open's status.
        if (palGetTickCount() - start >= PAL_USB_REOPEN_BUDGET_MS) break;
        PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "palWinUsbDeviceHandleOpen failed with %d result. Retry.",
                       (int)status);
        palSleep(PAL_USB_REOPEN_RETRY_MS);
    }
    PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "palWinUsbDeviceHandleOpen failed: status = %d", (int)status);
    return status;
}

// pDescriptor must hold at least 18 bytes, the size of a USB device descriptor. Bytes 4 to 6 are
// the standard class, subclass and protocol fields, and all three are overwritten with the
// interface's values when the substitution below applies.
u32 palWinUsbGetDeviceDescriptor(PalWinUsbDevice* pDevice, u8* pDescriptor) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        PalWinUsbIface* pIface = pDevice->pIface;
        u32 transferred = 0;
        if (!pIface->pfnWinUsbGetDescriptor(pIface, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, pDescriptor,
                                            PAL_USB_DESCRIPTOR_SIZE, &transferred)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Failed to get the device descriptor. (%d)",
                            (int)GetLastError());
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        } else if (pDescriptor[4] == 0 || pDescriptor[5] == 0) {
            // A class or subclass of 0 defers to the interface's.
            USB_INTERFACE_DESCRIPTOR interface = {};
            if (!pIface->pfnWinUsbQueryInterfaceSettings(pIface, 0, &interface)) {
                PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Get interface descriptor failed, err=%d",
                              (int)GetLastError());
                status = KRO_RESULT_SENSOR_MALFUNCTIONED;
            } else {
                pDescriptor[4] = interface.bInterfaceClass;
                pDescriptor[5] = interface.bInterfaceSubClass;
                pDescriptor[6] = interface.bInterfaceProtocol;
            }
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// dst: u16 idProduct, u16 idVendor (little-endian), u8 device subclass.
u32 palWinUsbGetVidPid(PalWinUsbDevice* pDevice, u8* pDst) {
    u8 descriptor[PAL_USB_DESCRIPTOR_SIZE] = {};
    u32 status = palWinUsbGetDeviceDescriptor(pDevice, descriptor);
    if (status != KRO_RESULT_OK) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Failed to get the device descriptor.");
        return status;
    }
    // Offsets 8 and 10 hold idVendor and idProduct in the standard device descriptor. Both are
    // written back in the output order, product first; vendor bytes 34 12 load as 0x1234 and are
    // stored at pDst+2 as 34 12 again.
    u16 vendorId = kro::loadLe16(descriptor + 8);
    u16 productId = kro::loadLe16(descriptor + 10);
    // This subclass already reflects the interface substitution made by
    // palWinUsbGetDeviceDescriptor.
    u8 subclass = descriptor[5];
    kro::storeLe16(pDst, productId);
    kro::storeLe16(pDst + 2, vendorId);
    pDst[4] = subclass;
    // A HID open failure is only logged; the request still succeeds with the ids written.
    if (subclass == PAL_USB_HID_SUBCLASS && !palWinHidIsOpenPriv(&pDevice->hidCtx)) {
        u32 hidStatus = palWinHidOpen(vendorId, productId, &pDevice->hidCtx);
        if (hidStatus != KRO_RESULT_OK) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinHidOpen failed (%d)\n", (int)hidStatus);
        }
    }
    return KRO_RESULT_OK;
}

// Closes HID and resets the device but does not reopen the handle; that is left to a later reopen,
// which reads arrivalMark to know which arrival to wait for.
u32 _palWinUsbReset(PalWinUsbDevice* pDevice) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        palWinHidClose(&pDevice->hidCtx);
        // Counted before the device leaves: the reopen waits for a return counted later.
        pDevice->arrivalMark = winapi::usbArrivalCount();
        BOOL reset = pDevice->pIface->pfnDeviceReset(pDevice->pIface);
        // A zero-length wait from mark 0 is a presence check. A failed reset of a device that is
        // present now is final, with no waiting.
        if (!reset && winapi::usbWaitArrival(pDevice->pIface->pDevicePath, 0, 0) != ERROR_SUCCESS) {
            // The device is away by itself (it reset, or it was unplugged) and cannot be
            // reset until it is back: wait for its arrival within the reopen's budget,
            // then reset it.
            PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "Device is away; waiting for its return to reset it");
            if (_palUsbWaitForArrival(pDevice, 0, palGetTickCount())) {
                // The mark is taken again after the return, so the reopen waits for the arrival
                // caused by this second reset rather than the one just seen.
                pDevice->arrivalMark = winapi::usbArrivalCount();
                reset = pDevice->pIface->pfnDeviceReset(pDevice->pIface);
            }
        }
        if (!reset) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Reset failed");
            // Whether the device left is unknown: the reopen takes it as it finds it.
            pDevice->arrivalMark = 0;
            status = KRO_RESULT_SYS_CALL_FAILED;
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Builds the device in stages. Each failure frees the partial device through _palUsbDeviceFree and
// leaves *ppDevice unwritten.
u32 palWinUsbDeviceOpen(const char* pDevicePath, PalWinUsbDevice** ppDevice, const PalUsbDriverOpenParams* pParams) {
    void* pMemory = PAL_MEM_ALLOC(sizeof(PalWinUsbDevice));
    if (pMemory == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // The object is constructed in place, so teardown runs the destructor by hand before it frees
    // the memory.
    PalWinUsbDevice* pDevice = new (pMemory) PalWinUsbDevice();

    u32 status = palWinUsbQueryInterface(&pDevice->pIface, pParams->interfaceId, pParams->pHostObject);
    if (status != KRO_RESULT_OK) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinUsbQueryInterface() failed.");
        // Cleared so that the teardown skips the interface close and free.
        pDevice->pIface = nullptr;
        _palUsbDeviceFree(pDevice);
        return status;
    }

    // The length counts the terminator, which is copied along with the path.
    u32 pathLength = palStrLenA(pDevicePath) + 1;
    pDevice->pIface->pDevicePath = static_cast<char*>(PAL_MEM_ALLOC(pathLength));
    if (pDevice->pIface->pDevicePath == nullptr) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
        _palUsbDeviceFree(pDevice);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(pDevice->pIface->pDevicePath, pDevicePath, pathLength);

    status = palWinUsbDeviceHandleOpen(pDevice);
    if (status != KRO_RESULT_OK) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinUsbDeviceHandleOpen() failed.");
        _palUsbDeviceFree(pDevice);
        return status;
    }

    status = palCriticalSectionAlloc(&pDevice->pListenLock);
    if (status == KRO_RESULT_OK) status = palWinHidCtxInitPriv(&pDevice->hidCtx);
    if (status != KRO_RESULT_OK) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Unable to allocate event data listening lock");
        _palUsbDeviceFree(pDevice);
        return status;
    }

    // The event thread starts last, after the handle, lock and HID context are ready.
    status = palWinUsbEventThreadStart(palWinUsbEventProc, pDevice, &pDevice->eventThread);
    if (status != KRO_RESULT_OK) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Failed to start device event thread (%s)",
                        palGetResultName(status));
        _palUsbDeviceFree(pDevice);
        return status;
    }

    // Set only once everything has succeeded. Later opens that share this device raise the count
    // through pfnAddRef.
    pDevice->pIface->refCount = 1;
    *ppDevice = pDevice;
    return KRO_RESULT_OK;
}

u32 palUsbDriverGetCommInterface(u8* pKind) {
    if (pKind == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "NULL output parameter.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *pKind = PAL_COMM_INTERFACE_USB;
    return KRO_RESULT_OK;
}

// Nothing is set up or torn down globally; both this call and the uninit only trace.
u32 palUsbDriverInit(void) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return KRO_RESULT_OK;
}

u32 palUsbDriverUninit(void) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return KRO_RESULT_OK;
}

// useWbf selects the kernel driver interface only when the caller passes no params. A failure to
// read that value fails the whole open, even when params are given.
u32 palUsbDriverOpen(const char* pDevicePath, PalWinUsbDevice** ppDevice, const PalUsbDriverOpenParams* pParams) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    PalUsbDriverOpenParams params = {PAL_USB_IFACE_WINUSB, nullptr, nullptr};
    u32 useWbf = 0;
    if (ppDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "NULL output parameter.");
        status = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        status = palGetPersistentDataLongValue("SOFTWARE\\Brel", "useWbf", 0, &useWbf);
        if (status != KRO_RESULT_OK) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palGetPersistentDataLongValue() failed (%d)", (int)status);
        } else if (pParams != nullptr) {
            params = *pParams;  // the caller's choice replaces the defaults entirely
        } else if (useWbf != 0) {
            params.interfaceId = PAL_USB_IFACE_KERNEL_DRIVER;
        }
    }

    if (status == KRO_RESULT_OK) {
        // A shared device gains a reference and is returned as it is; the path is then ignored and
        // no new device is built.
        if (params.pSharedDevice != nullptr) {
            PalWinUsbIface* pIface = params.pSharedDevice->pIface;
            pIface->pfnAddRef(pIface);
            *ppDevice = params.pSharedDevice;
        } else if (pDevicePath == nullptr) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "NULL device path.");
            status = KRO_RESULT_GEN_BAD_PARAM;
        } else {
            status = palWinUsbDeviceOpen(pDevicePath, ppDevice, &params);
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Releases one reference. The device is freed when pfnRelease reports 0, or at once when refCount
// is already 0, in which case no release runs. A null device is accepted and still returns OK.
u32 palUsbDriverClose(PalWinUsbDevice* pDevice) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    if (pDevice != nullptr) {
        PalWinUsbIface* pIface = pDevice->pIface;
        u32 stillUsed = 0;
        if (pIface->refCount != 0) stillUsed = pIface->pfnRelease(pIface);
        if (stillUsed == 0) _palUsbDeviceFree(pDevice);
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return KRO_RESULT_OK;
}

namespace {

// Request names used only in the parameter warnings below.
const char* const kNameGetVidPid = "KRODRV_IOCTL_GET_VID_PID";
const char* const kNameInterruptDataGet = "KRODRV_IOCTL_INTERRUPT_DATA_GET";
const char* const kNameGetPipeTimeout = "KRODRV_IOCTL_GET_PIPE_TIMEOUT";
const char* const kNameSetPipeTimeout = "KRODRV_IOCTL_SET_PIPE_TIMEOUT";
const char* const kNameEventListen = "KRODRV_IOCTL_DEVICE_EVENT_LISTEN";
const char* const kNameSessionStart = "KRODRV_IOCTL_SESSION_START";

// pDstWritten is optional and is set to 5 only on success.
u32 _palUsbIoctlGetVidPid(PalWinUsbDevice* pDevice, void* pDst, u32 dstLength, u32* pDstWritten) {
    if (pDst == nullptr || dstLength < PAL_USB_VID_PID_SIZE) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "%s dstLength=%u dst=(%p)", kNameGetVidPid, dstLength, pDst);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = palWinUsbGetVidPid(pDevice, static_cast<u8*>(pDst));
    if (status == KRO_RESULT_OK && pDstWritten != nullptr) *pDstWritten = PAL_USB_VID_PID_SIZE;
    return status;
}

u32 _palUsbIoctlInterruptDataGet(PalWinUsbDevice* pDevice, void* pDst, u32 dstLength) {
    if (pDst == nullptr || dstLength < PAL_USB_INTERRUPT_DATA_SIZE) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "%s dstLength=%u dst=(%p)", kNameInterruptDataGet, dstLength,
                        pDst);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The blob spans the caller's whole buffer, not just PAL_USB_INTERRUPT_DATA_SIZE bytes.
    BlobData blob = {dstLength, static_cast<u8*>(pDst)};
    return palWinUsbInterruptDataGet(pDevice, &blob);
}

// Without a reply pipe, replies come on endpoint 0 and the reply pipe's time-out
// requests govern how long a reply read may take there.
bool _palUsbEp0Reply(PalWinUsbDevice* pDevice, u32 pipeId) {
    return pipeId == PAL_USB_PIPE_REPLY && pDevice->transferMode.load() == PAL_USB_MODE_EP0;
}

// Input is one little-endian u32 pipe id and output one little-endian u32 time-out. An absent pipe
// reports the default instead of failing, so every valid id yields a value.
u32 _palUsbIoctlGetPipeTimeout(PalWinUsbDevice* pDevice, const void* pSrc, u32 srcLength, void* pDst, u32 dstLength) {
    if (pSrc == nullptr || srcLength != sizeof(u32) || pDst == nullptr || dstLength < sizeof(u32)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "%s src=%p srcLength=%u dst=%p dstLength=%u",
                        kNameGetPipeTimeout, pSrc, srcLength, pDst, dstLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 pipeId = kro::loadLe32(static_cast<const u8*>(pSrc));
    if (pipeId >= PAL_USB_PIPE_COUNT) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid pipeId: (%d)", (int)pipeId);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (_palUsbEp0Reply(pDevice, pipeId)) {
        kro::storeLe32(static_cast<u8*>(pDst), pDevice->ep0ReplyTimeoutMs.load());
        return KRO_RESULT_OK;
    }
    if (!pDevice->pipes[pipeId].present.load()) {
        kro::storeLe32(static_cast<u8*>(pDst), PAL_USB_PIPE_TIMEOUT_DEFAULT);
        return KRO_RESULT_OK;
    }
    u32 timeout = 0;
    u32 status = palWinUsbGetPipeTimeout(pDevice, pDevice->pipes[pipeId].endpointIndex.load(), &timeout);
    if (status == KRO_RESULT_OK) kro::storeLe32(static_cast<u8*>(pDst), timeout);
    return status;
}

// Input is eight bytes: the pipe id, then the time-out, each a little-endian u32. A time-out for
// an absent pipe is accepted and dropped.
u32 _palUsbIoctlSetPipeTimeout(PalWinUsbDevice* pDevice, const void* pSrc, u32 srcLength) {
    if (pSrc == nullptr || srcLength != 2 * sizeof(u32)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "%s src=%p srcLength=%u", kNameSetPipeTimeout, pSrc, srcLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 pipeId = kro::loadLe32(static_cast<const u8*>(pSrc));
    u32 timeout = kro::loadLe32(static_cast<const u8*>(pSrc) + sizeof(u32));
    if (pipeId >= PAL_USB_PIPE_COUNT) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid pipeId: (%d)", (int)pipeId);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (_palUsbEp0Reply(pDevice, pipeId)) return palWinUsbSetEp0ReplyTimeoutPriv(pDevice, timeout);
    if (!pDevice->pipes[pipeId].present.load()) return KRO_RESULT_OK;
    return palWinUsbSetPipeTimeout(pDevice, pDevice->pipes[pipeId].endpointIndex.load(), timeout);
}

u32 _palUsbIoctlEventListen(PalWinUsbDevice* pDevice, const void* pSrc, u32 srcLength) {
    if (pSrc == nullptr || srcLength < PAL_USB_EVENT_LISTEN_PARAMS_SIZE) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "%s src=%p srcLength=%u", kNameEventListen, pSrc, srcLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The source buffer is read in place as the listen parameters; the size check above ensures it
    // is long enough.
    return palWinUsbEventListenStart(pDevice, static_cast<const PalUsbEventListenParams*>(pSrc));
}

u32 _palUsbIoctlSessionStart(PalWinUsbDevice* pDevice, const void* pSrc, u32 srcLength, void* pDst, u32 dstLength) {
    if (pSrc == nullptr || srcLength == 0 || pDst == nullptr || dstLength == 0) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "%s src=%p srcLength=%u dst=%p dstLength=%u", kNameSessionStart,
                        pSrc, srcLength, pDst, dstLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (srcLength != sizeof(u32)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid srcLength=%u", srcLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Only an input of exactly 1 sends 1; 0, 2 or any other value sends 0.
    u16 value = kro::loadLe32(static_cast<const u8*>(pSrc)) == 1 ? 1 : 0;
    u32 status = palUsbDriverCtrlRequest(pDevice, 0x40, 0x19, value, nullptr, 0);
    if (status == KRO_RESULT_OK) {
        u8 state = 0;
        // The state byte is read only after the first request succeeds; if that request fails,
        // pDst is left untouched.
        status = palUsbDriverCtrlRequest(pDevice, 0xC0, 0x1A, 0, &state, 1);
        // A failed state read writes 0 into pDst but still returns the failure status.
        static_cast<u8*>(pDst)[0] = status == KRO_RESULT_OK ? state : 0;
    }
    return status;
}

}  // namespace

// Dispatches on the request number. Buffer pointers and lengths are checked by each handler rather
// than here, and pDstWritten is filled only by the VID/PID request.
u32 palUsbDriverIoControl(PalWinUsbDevice* pDevice, u32 request, const void* pSrc, u32 srcLength, void* pDst,
                          u32 dstLength, u32* pDstWritten) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "NULL device context.");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        switch (request) {
            case KRODRV_IOCTL_HARDWARE_RESET:
                status = _palWinUsbReset(pDevice);
                break;
            case KRODRV_IOCTL_GET_VID_PID:
                status = _palUsbIoctlGetVidPid(pDevice, pDst, dstLength, pDstWritten);
                break;
            case KRODRV_IOCTL_INTERRUPT_DATA_GET:
                status = _palUsbIoctlInterruptDataGet(pDevice, pDst, dstLength);
                break;
            case KRODRV_IOCTL_DEVICE_REOPEN:
                // The interrupt data is cleared whatever the reopen returned.
                status = pDevice->pIface->pfnDeviceReopen(pDevice);
                palWinUsbInterruptDataClearPriv(pDevice);
                break;
            case KRODRV_IOCTL_GET_PIPE_TIMEOUT:
                status = _palUsbIoctlGetPipeTimeout(pDevice, pSrc, srcLength, pDst, dstLength);
                break;
            case KRODRV_IOCTL_SET_PIPE_TIMEOUT:
                status = _palUsbIoctlSetPipeTimeout(pDevice, pSrc, srcLength);
                break;
            case KRODRV_IOCTL_DEVICE_EVENT_LISTEN:
                status = _palUsbIoctlEventListen(pDevice, pSrc, srcLength);
                break;
            case KRODRV_IOCTL_DEVICE_EVENT_STOP:
                status = palWinUsbEventListenStop(pDevice);
                break;
            // These four requests succeed without doing anything.
            case 14:
            case 15:
            case KRODRV_IOCTL_DEVICE_DISABLE:
            case KRODRV_IOCTL_DEVICE_ENABLE:
                status = KRO_RESULT_OK;
                break;
            case KRODRV_IOCTL_SESSION_START:
                status = _palUsbIoctlSessionStart(pDevice, pSrc, srcLength, pDst, dstLength);
                break;
            case KRODRV_IOCTL_SESSION_END:
                // Ends the session with a control request that carries no data.
                status = palUsbDriverCtrlRequest(pDevice, 0x40, 0x1B, 0, nullptr, 0);
                break;
            default:
                PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Unknown Request=0x%08X", request);
                status = KRO_RESULT_GEN_NOT_IMPLEMENTED;
                break;
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}
