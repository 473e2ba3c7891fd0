// The device's event thread: one interrupt record per arming, read from the
// interrupt pipe or from the HID collection, and handed to the armed callback.
//
// Every arming gets a generation number. A read that fails after its arming was
// withdrawn (disarm, re-arm) is dropped, so a new arming never sees the failure of an
// aborted read; a record read while nobody is armed (a HID read still running after a
// disarm, an abort that came too late) is kept and handed to the next arming, so no
// record is lost.
#include "palMem.h"
#include "palRuntime.h"
#include "palUsbPriv.h"

#define PAL_USB_ARM_SETTLE_MS 10u
#define PAL_USB_STOP_WAIT_MS 2500u

u32 palWinUsbEventThreadStart(PalThreadProc threadProc, PalWinUsbDevice* pDevice, PalWinUsbEventThread* pThread) {
    pThread->stop.store(0);
    pThread->pWakeEvent = palEventAlloc(0, 0, nullptr);
    if (pThread->pWakeEvent == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Failed to create the DPC event.");
        palWinUsbEventThreadStop(pDevice, pThread);
        return KRO_RESULT_SYS_CALL_FAILED;
    }
    u32 status = palThreadBegin(0, threadProc, pDevice, 0, &pThread->pThread, &pThread->threadId);
    if (status != KRO_RESULT_OK) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Failed to create the DPC thread (%d)", (int)status);
        pThread->pThread = nullptr;
        palWinUsbEventThreadStop(pDevice, pThread);
        return status;
    }
    return KRO_RESULT_OK;
}

// Stops the thread. The cancel holds for reads that have not begun yet, so the thread
// leaves as soon as it runs again and one wait suffices. A thread still running after
// 2500 ms is held up outside the driver (a callback that does not return): the device
// record it reads is freed right after, so the wait goes on until it has ended.
u32 palWinUsbEventThreadStop(PalWinUsbDevice* pDevice, PalWinUsbEventThread* pThread) {
    if (pThread->pThread != nullptr) {
        pThread->stop.store(1);
        if (pThread->pWakeEvent != nullptr) palEventSet(pThread->pWakeEvent);
        palWinUsbCancelPendingReadsPriv(pDevice);
        u32 status = palThreadWaitFor(pThread->pThread, PAL_USB_STOP_WAIT_MS);
        while (status == KRO_RESULT_GEN_TIMEOUT) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Device event thread still running %u ms after the stop",
                            PAL_USB_STOP_WAIT_MS);
            palWinUsbCancelPendingReadsPriv(pDevice);
            status = palThreadWaitFor(pThread->pThread, PAL_USB_STOP_WAIT_MS);
        }
        if (status != KRO_RESULT_OK) status = palThreadWaitFor(pThread->pThread, PAL_WAIT_INFINITE);
        palThreadFree(pThread->pThread);
        pThread->pThread = nullptr;
    }
    if (pThread->pWakeEvent != nullptr) {
        palEventFree(pThread->pWakeEvent);
        pThread->pWakeEvent = nullptr;
    }
    return KRO_RESULT_OK;
}

void palWinUsbCancelPendingReadsPriv(PalWinUsbDevice* pDevice) {
    palWinHidStopPriv(&pDevice->hidCtx);
    PalWinUsbPipe& pipe = pDevice->pipes[PAL_USB_PIPE_INTERRUPT];
    PalWinUsbIface* pIface = pDevice->pIface;
    if (pipe.present.load() && pIface != nullptr) {
        // A read takes its abort mark, then its time-out, when it starts; the time-out
        // is set before the abort, so a read that starts too late for the abort finds
        // the short time-out. Failures need no report: the device is going away.
        WINUSB_PIPE_INFORMATION info = {};
        if (pIface->pfnWinUsbQueryPipe(pIface, 0, pipe.endpointIndex.load(), &info)) {
            u32 timeout = PAL_USB_STOP_READ_TIMEOUT_MS;
            pIface->pfnWinUsbSetPipePolicy(pIface, info.PipeId, PIPE_TRANSFER_TIMEOUT, sizeof(timeout), &timeout);
        }
        palWinUsbStopPendingTransfers(pDevice, 0, pipe.endpointIndex.load());
    }
}

namespace {

// Under the listen lock: end the armed wait with this status and record.
void _palUsbDeliver(PalWinUsbDevice* pDevice, u32 status, const u8* pRecord) {
    pDevice->interruptStatus = status;
    if (status == KRO_RESULT_OK) palMemCpy(pDevice->interruptData, pRecord, PAL_USB_INTERRUPT_DATA_SIZE);
    if (pDevice->callback != nullptr) {
        u8 eventData[16] = {};
        pDevice->callback(eventData, pDevice->context);
    }
    pDevice->listening = 0;
    pDevice->callback = nullptr;
    pDevice->context = nullptr;
}

}  // namespace

u32 palWinUsbEventProc(void* pArgument) {
    PalWinUsbDevice* pDevice = static_cast<PalWinUsbDevice*>(pArgument);
    PalWinUsbEventThread* pThread = &pDevice->eventThread;
    for (;;) {
        if (pThread->stop.load()) break;
        if (palEventWaitFor(pThread->pWakeEvent, PAL_WAIT_INFINITE) != KRO_RESULT_OK) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Failed to wait for event in palWinUsbEventProc.");
            continue;
        }
        if (pThread->stop.load()) break;

        // Read only for an arming; a record kept from earlier serves it at once.
        palCriticalSectionEnter(pDevice->pListenLock);
        if (!pDevice->listening) {
            palCriticalSectionLeave(pDevice->pListenLock);
            continue;
        }
        u32 generation = pDevice->armGeneration;
        if (pDevice->pendingValid) {
            pDevice->pendingValid = 0;
            _palUsbDeliver(pDevice, KRO_RESULT_OK, pDevice->pendingData);
            palCriticalSectionLeave(pDevice->pListenLock);
            continue;
        }
        palCriticalSectionLeave(pDevice->pListenLock);

        u8 record[PAL_USB_INTERRUPT_DATA_SIZE] = {};
        u32 status = palWinUsbInterruptRead(pDevice, record, sizeof(record));
        if (pThread->stop.load()) {
            PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "Shutdown event is set during Interrupt EP Read");
            break;
        }

        palCriticalSectionEnter(pDevice->pListenLock);
        if (status == KRO_RESULT_OK) {
            if (pDevice->listening) {
                _palUsbDeliver(pDevice, KRO_RESULT_OK, record);
            } else {
                palMemCpy(pDevice->pendingData, record, sizeof(record));
                pDevice->pendingValid = 1;
            }
        } else if (pDevice->listening && pDevice->armGeneration == generation) {
            _palUsbDeliver(pDevice, status, record);
        }
        palCriticalSectionLeave(pDevice->pListenLock);
    }
    return 0;
}

u32 palWinUsbEventListenStart(PalWinUsbDevice* pDevice, const PalUsbEventListenParams* pParams) {
    palCriticalSectionEnter(pDevice->pListenLock);
    if (!pDevice->listening) {
        pDevice->callback = pParams->callback;
        pDevice->context = pParams->context;
        pDevice->listening = 1;
        ++pDevice->armGeneration;
        palEventSet(pDevice->eventThread.pWakeEvent);
        palSleep(PAL_USB_ARM_SETTLE_MS);
    }
    palCriticalSectionLeave(pDevice->pListenLock);
    return KRO_RESULT_OK;
}

u32 palWinUsbEventListenStop(PalWinUsbDevice* pDevice) {
    u32 status = KRO_RESULT_OK;
    palCriticalSectionEnter(pDevice->pListenLock);
    if (pDevice->listening) {
        pDevice->listening = 0;
        pDevice->callback = nullptr;
        pDevice->context = nullptr;
        PalWinUsbPipe& pipe = pDevice->pipes[PAL_USB_PIPE_INTERRUPT];
        if (pipe.present.load()) status = palWinUsbStopPendingTransfers(pDevice, 0, pipe.endpointIndex.load());
        // A HID read stays running: the report it takes is kept for the next arming
        // (see palWinUsbEventProc), so cancelling it would gain nothing and could
        // drop a report that is being handed over at that moment.
    }
    palCriticalSectionLeave(pDevice->pListenLock);
    return status;
}

u32 palWinUsbInterruptRead(PalWinUsbDevice* pDevice, u8* pBuffer, u32 length) {
    if (length != PAL_USB_INTERRUPT_DATA_SIZE) return KRO_RESULT_GEN_BAD_PARAM;
    // The device closes: no read, and no search for a HID collection that is gone.
    if (pDevice->eventThread.stop.load()) return KRO_RESULT_SENSOR_MALFUNCTIONED;
    PalWinHidCtx* pHid = &pDevice->hidCtx;
    palCriticalSectionEnter(pHid->pOpenLock);
    PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "hidCtx.handle=0x%X\n", (u32)(uintptr_t)pHid->hFile);
    if (pHid->hFile == nullptr && pHid->inUse) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Attempting to re-open HID driver after possible surprise removal.\n");
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "vid=%d, pid=%d\n", (int)pHid->vendorId, (int)pHid->productId);
        u32 status = palWinHidOpen(pHid->vendorId, pHid->productId, pHid);
        if (status != KRO_RESULT_OK) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinHidOpen failed (result = %d)\n", (int)status);
        }
    }
    bool hidOpen = pHid->hFile != nullptr;
    bool hidInUse = pHid->inUse != 0;
    palCriticalSectionLeave(pHid->pOpenLock);

    if (!hidOpen) {
        if (hidInUse) {
            PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "HID Device Open Failed.");
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        PalWinUsbPipe& pipe = pDevice->pipes[PAL_USB_PIPE_INTERRUPT];
        u32 status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        u32 transferred = 0;
        if (pipe.present.load()) {
            status = palWinUsbBulkRead(pDevice, 0, pipe.endpointIndex.load(), pBuffer, length, &transferred, nullptr);
            // A short record would leave old bytes in the buffer.
            if (status == KRO_RESULT_OK && transferred < length) status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        if (status != KRO_RESULT_OK) {
            PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Failed to read data from interrupt EP.");
        }
        return status;
    }

    PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "rawhid_recv enter \n");
    u8 report[PAL_HID_REPORT_READ_LENGTH] = {};
    u32 received = palWinHidRecv(pHid, report, sizeof(report), PAL_WAIT_INFINITE);
    if (received == PAL_HID_RECV_FAILED) {
        PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "rawhid_recv Failed \n");
        return KRO_RESULT_GEN_INVALID;
    }
    if (received == 0 || report[0] != PAL_HID_INTERRUPT_REPORT_ID || received < 1 + length) {
        return KRO_RESULT_GEN_INVALID;
    }
    palMemCpy(pBuffer, report + 1, length);
    PAL_LOG_STATUS(&g_palSensorLogCtx, PAL_TAG, "rawhid_recv data: %X %X %X %X %X %X %X\n", pBuffer[0], pBuffer[1],
                   pBuffer[2], pBuffer[3], pBuffer[4], pBuffer[5], pBuffer[6]);
    return KRO_RESULT_OK;
}

u32 palWinUsbInterruptDataGet(PalWinUsbDevice* pDevice, BlobData* pData) {
    u32 status;
    palCriticalSectionEnter(pDevice->pListenLock);
    status = pDevice->interruptStatus;
    if (status == KRO_RESULT_OK) {
        pData->length = PAL_USB_INTERRUPT_DATA_SIZE;
        palMemCpy(pData->pData, pDevice->interruptData, PAL_USB_INTERRUPT_DATA_SIZE);
    }
    palCriticalSectionLeave(pDevice->pListenLock);
    return status;
}

void palWinUsbInterruptDataClearPriv(PalWinUsbDevice* pDevice) {
    palCriticalSectionEnter(pDevice->pListenLock);
    palMemSet(pDevice->interruptData, 0, sizeof(pDevice->interruptData));
    pDevice->interruptStatus = KRO_RESULT_OK;
    pDevice->pendingValid = 0;
    palCriticalSectionLeave(pDevice->pListenLock);
}
