// The sensor's HID collection: found among the present HID interfaces by the
// device's vendor and product ids (the collection named "col04" preferred), opened
// overlapped, and read one input report at a time.
//
// The event thread reads while the main thread may open, close or abort. A read
// registers itself under the state lock and takes its handles from there; a close
// makes the running read end and waits until it has left before it frees anything;
// open and close are serialised by the open lock. Once the device closes (stop) no
// read starts any more and an open's pauses end at once, so the event thread can
// always leave promptly, whatever it was about to do.
#include <cstring>

#include "palMem.h"
#include "palRuntime.h"
#include "palUsbPriv.h"
#include "winapi/cfgmgr32.h"
#include "winapi/hid.h"
#include "winapi/kernel32.h"

#define PAL_HID_OPEN_PASSES 20u
#define PAL_HID_PASS_DELAY_MS 250u
#define PAL_HID_LIST_TRIES 10u
#define PAL_HID_LIST_DELAY_MS 20u
#define PAL_HID_CLOSE_POLL_MS 50u

namespace {

bool _palWinHidStopping(PalWinHidCtx* pCtx) {
    palCriticalSectionEnter(pCtx->pStateLock);
    bool stopping = pCtx->stopping != 0;
    palCriticalSectionLeave(pCtx->pStateLock);
    return stopping;
}

// Waits between the search's attempts; true when the device closes meanwhile.
bool _palWinHidPause(PalWinHidCtx* pCtx, u32 milliseconds) {
    return palEventWaitFor(pCtx->pStopEvent, milliseconds) == KRO_RESULT_OK;
}

// The present HID interfaces as a multi-string; 0, 601 or 602, or 119 when the
// device closes while the list is waited for.
u32 _palWinHidGetInterfaceList(PalWinHidCtx* pCtx, char** ppList, u32* pSize) {
    GUID hidClass = GUID_DEVINTERFACE_HID;
    for (u32 attempt = 0; attempt < PAL_HID_LIST_TRIES; ++attempt) {
        ULONG size = 0;
        CONFIGRET cr = CM_Get_Device_Interface_List_SizeA(&size, &hidClass, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr != CR_SUCCESS) {
            PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "CM_Get_Device_Interface_List_Size failed (%d)", (int)cr);
            break;
        }
        if (size <= 1) {
            if (_palWinHidPause(pCtx, PAL_HID_LIST_DELAY_MS)) return KRO_RESULT_GEN_ERROR;
            continue;
        }
        char* pList = static_cast<char*>(PAL_MEM_ALLOC(size));
        if (pList == nullptr) {
            PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        palMemSet(pList, 0, size);
        cr = CM_Get_Device_Interface_ListA(&hidClass, nullptr, pList, size, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
        if (cr == CR_SUCCESS) {
            *ppList = pList;
            *pSize = size;
            return KRO_RESULT_OK;
        }
        PAL_MEM_FREE(pList);
        if (cr != CR_BUFFER_SMALL) break;
        if (_palWinHidPause(pCtx, PAL_HID_LIST_DELAY_MS)) return KRO_RESULT_GEN_ERROR;
    }
    PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "System call failed.\n");
    return KRO_RESULT_SYS_CALL_FAILED;
}

// The path to open: the first one holding both the prefix and "col04", otherwise the
// last one holding the prefix; null when none holds it. The walk stays inside size.
const char* _palWinHidChoosePath(const char* pList, u32 size, const char* pPrefix) {
    const char* pCandidate = nullptr;
    const char* p = pList;
    const char* pEnd = pList + size;
    while (p < pEnd && *p != '\0') {
        const char* pZero = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(pEnd - p)));
        if (pZero == nullptr) break;  // an unterminated entry is not a path
        if (palStrStrA(p, pPrefix) != nullptr) {
            pCandidate = p;
            if (palStrStrA(p, "col04") != nullptr) break;
        }
        p = pZero + 1;
    }
    return pCandidate;
}

void _palWinHidLeave(PalWinHidCtx* pCtx) {
    palCriticalSectionEnter(pCtx->pStateLock);
    pCtx->readActive = 0;
    pCtx->abortRequested = 0;
    palEventSet(pCtx->pIdleEvent);
    palCriticalSectionLeave(pCtx->pStateLock);
}

}  // namespace

u32 palWinHidCtxInitPriv(PalWinHidCtx* pCtx) {
    u32 status = palCriticalSectionAlloc(&pCtx->pOpenLock);
    if (status == KRO_RESULT_OK) status = palCriticalSectionAlloc(&pCtx->pStateLock);
    if (status == KRO_RESULT_OK) {
        pCtx->pIdleEvent = palEventAlloc(0, 0, nullptr);
        if (pCtx->pIdleEvent == nullptr) status = KRO_RESULT_SYS_CALL_FAILED;
    }
    if (status == KRO_RESULT_OK) {
        pCtx->pStopEvent = palEventAlloc(1, 0, nullptr);
        if (pCtx->pStopEvent == nullptr) status = KRO_RESULT_SYS_CALL_FAILED;
    }
    if (status != KRO_RESULT_OK) palWinHidCtxUninitPriv(pCtx);
    return status;
}

void palWinHidCtxUninitPriv(PalWinHidCtx* pCtx) {
    if (pCtx->pStopEvent != nullptr) palEventFree(pCtx->pStopEvent);
    if (pCtx->pIdleEvent != nullptr) palEventFree(pCtx->pIdleEvent);
    if (pCtx->pStateLock != nullptr) palCriticalSectionFree(pCtx->pStateLock);
    if (pCtx->pOpenLock != nullptr) palCriticalSectionFree(pCtx->pOpenLock);
    pCtx->pStopEvent = nullptr;
    pCtx->pIdleEvent = nullptr;
    pCtx->pStateLock = nullptr;
    pCtx->pOpenLock = nullptr;
}

u32 palWinHidIsOpenPriv(PalWinHidCtx* pCtx) {
    if (pCtx->pStateLock == nullptr) return 0;
    palCriticalSectionEnter(pCtx->pStateLock);
    u32 open = pCtx->hFile != nullptr ? 1 : 0;
    palCriticalSectionLeave(pCtx->pStateLock);
    return open;
}

u32 palWinHidOpen(u32 vendorId, u32 productId, PalWinHidCtx* pCtx) {
    if (pCtx == nullptr || pCtx->pOpenLock == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "hidCtx pointer is NULL.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    palCriticalSectionEnter(pCtx->pOpenLock);
    u32 status = KRO_RESULT_GEN_ERROR;
    if (pCtx->hFile != nullptr) {
        status = KRO_RESULT_OK;  // already open
    } else {
        PalSyncObject* pReadEvent = palEventAlloc(1, 1, nullptr);
        PalCriticalSection* pReadLock = nullptr;
        if (pReadEvent == nullptr) {
            status = KRO_RESULT_SYS_CALL_FAILED;
        } else {
            status = palCriticalSectionAlloc(&pReadLock);
            if (status == KRO_RESULT_OK) status = KRO_RESULT_GEN_ERROR;
        }
        pCtx->inUse = 1;
        pCtx->vendorId = vendorId;
        pCtx->productId = productId;

        char prefix[64];
        palSnprintf(prefix, sizeof(prefix), "\\\\?\\HID#VID_%04X&PID_%04X", vendorId, productId);
        char* pList = nullptr;
        u32 listSize = 0;
        for (u32 pass = 0; status == KRO_RESULT_GEN_ERROR && pass < PAL_HID_OPEN_PASSES && !_palWinHidStopping(pCtx);
             ++pass) {
            if (pList != nullptr) PAL_MEM_FREE(pList);
            pList = nullptr;
            u32 listStatus = _palWinHidGetInterfaceList(pCtx, &pList, &listSize);
            if (listStatus != KRO_RESULT_OK) {
                status = listStatus;
                break;
            }
            const char* pPath = _palWinHidChoosePath(pList, listSize, prefix);
            if (pPath == nullptr) {
                if (_palWinHidPause(pCtx, PAL_HID_PASS_DELAY_MS)) break;  // the device closes
                PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "HID device not found\n");
                continue;
            }
            PAL_LOG_VERBOSE(&g_palSensorLogCtx, PAL_TAG, "devicepath:%s", pPath);
            HANDLE file = CreateFileA(pPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "CreateFile failed.");
                status = KRO_RESULT_SYS_FILE_OPEN_FAILED;
                break;
            }
            PAL_LOG_VERBOSE(&g_palSensorLogCtx, PAL_TAG, "HID:%x", (u32)(uintptr_t)file);
            palCriticalSectionEnter(pCtx->pStateLock);
            pCtx->hFile = file;
            pCtx->pReadEvent = pReadEvent;
            pCtx->pReadLock = pReadLock;
            palCriticalSectionLeave(pCtx->pStateLock);
            status = KRO_RESULT_OK;
        }
        if (pList != nullptr) PAL_MEM_FREE(pList);
        if (status != KRO_RESULT_OK) {
            // Nothing of a failed attempt stays behind; the next attempt builds afresh.
            if (pReadLock != nullptr) palCriticalSectionFree(pReadLock);
            if (pReadEvent != nullptr) palEventFree(pReadEvent);
        }
    }
    palCriticalSectionLeave(pCtx->pOpenLock);
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

u32 palWinHidRecv(PalWinHidCtx* pCtx, u8* pBuffer, u32 length, u32 timeoutMs) {
    if (length > PAL_HID_READ_BUFFER_SIZE) return PAL_HID_RECV_FAILED;
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);

    palCriticalSectionEnter(pCtx->pStateLock);
    HANDLE file = pCtx->stopping ? nullptr : pCtx->hFile;
    DWORD refused = pCtx->hFile == nullptr ? ERROR_INVALID_HANDLE : ERROR_OPERATION_ABORTED;
    PalSyncObject* pReadEvent = pCtx->pReadEvent;
    PalCriticalSection* pReadLock = pCtx->pReadLock;
    if (file != nullptr) {
        pCtx->readActive = 1;
        pCtx->abortRequested = 0;
    }
    palCriticalSectionLeave(pCtx->pStateLock);
    if (file == nullptr) {
        PAL_LOG_VERBOSE(&g_palSensorLogCtx, PAL_TAG, "rawhid error: %d\n", (int)refused);
        PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
        return PAL_HID_RECV_FAILED;
    }

    u32 result = PAL_HID_RECV_FAILED;
    palCriticalSectionEnter(pReadLock);
    u8 report[PAL_HID_READ_BUFFER_SIZE] = {};
    OVERLAPPED overlapped = {};
    overlapped.hEvent = pReadEvent->handle;
    palEventReset(pReadEvent);
    DWORD received = 0;
    DWORD error = ERROR_SUCCESS;
    bool done = ReadFile(file, report, length, &received, &overlapped) != FALSE;
    bool timedOut = false;
    if (!done) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            palCriticalSectionEnter(pCtx->pStateLock);
            bool aborted = pCtx->abortRequested != 0;
            palCriticalSectionLeave(pCtx->pStateLock);
            if (!aborted && palEventWaitFor(pReadEvent, timeoutMs) == KRO_RESULT_GEN_TIMEOUT) timedOut = true;
            done = GetOverlappedResult(file, &overlapped, &received, FALSE) != FALSE;
            if (!done) {
                error = GetLastError();
                if (error == ERROR_IO_INCOMPLETE) {
                    // Still running (time-out or abort): cancel it and wait until it has
                    // ended, so nothing is written to this call's buffers afterwards.
                    CancelIo(file);
                    done = GetOverlappedResult(file, &overlapped, &received, TRUE) != FALSE;
                    if (!done) error = GetLastError();
                }
            }
        }
    }
    if (done && received > 0) {
        u32 copied = received > length ? length : received;
        if (received > length) PAL_LOG_VERBOSE(&g_palSensorLogCtx, PAL_TAG, "rawhid length error, len: %d", (int)received);
        palMemCpy(pBuffer, report, copied);
        result = copied;
    } else if (timedOut) {
        result = 0;
    } else {
        if (done) error = ERROR_FILE_NOT_FOUND;  // an empty read
        PAL_LOG_VERBOSE(&g_palSensorLogCtx, PAL_TAG, "rawhid error: %d\n", (int)error);
    }
    palCriticalSectionLeave(pReadLock);
    _palWinHidLeave(pCtx);
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return result;
}

void palWinHidStopPriv(PalWinHidCtx* pCtx) {
    if (pCtx == nullptr || pCtx->pStateLock == nullptr) return;
    palCriticalSectionEnter(pCtx->pStateLock);
    pCtx->stopping = 1;
    if (pCtx->pStopEvent != nullptr) palEventSet(pCtx->pStopEvent);
    if (pCtx->readActive) {
        pCtx->abortRequested = 1;
        palEventSet(pCtx->pReadEvent);
    }
    palCriticalSectionLeave(pCtx->pStateLock);
}

void palWinHidClose(PalWinHidCtx* pCtx) {
    if (pCtx == nullptr || pCtx->pOpenLock == nullptr) return;
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    palCriticalSectionEnter(pCtx->pOpenLock);
    HANDLE file = nullptr;
    PalSyncObject* pReadEvent = nullptr;
    PalCriticalSection* pReadLock = nullptr;
    for (;;) {
        palCriticalSectionEnter(pCtx->pStateLock);
        if (!pCtx->readActive) {
            file = pCtx->hFile;
            pReadEvent = pCtx->pReadEvent;
            pReadLock = pCtx->pReadLock;
            pCtx->hFile = nullptr;
            pCtx->pReadEvent = nullptr;
            pCtx->pReadLock = nullptr;
            palCriticalSectionLeave(pCtx->pStateLock);
            break;
        }
        // A read is running: make it end, then look again once it has left.
        pCtx->abortRequested = 1;
        palEventSet(pCtx->pReadEvent);
        palCriticalSectionLeave(pCtx->pStateLock);
        palEventWaitFor(pCtx->pIdleEvent, PAL_HID_CLOSE_POLL_MS);
    }
    if (file != nullptr) {
        palEventFree(pReadEvent);
        palCriticalSectionFree(pReadLock);
        CloseHandle(file);
    }
    palCriticalSectionLeave(pCtx->pOpenLock);
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
}
