// Transfers: bulk reads and writes by endpoint index, the endpoint-0 encoding of
// frames and replies for devices without a bulk pipe pair, pipe time-outs, aborts
// and vendor control requests.
//
// Endpoint-0 flags word (0x80004007 for writes, 0x80004000 for reads): its high 16
// bits go into the wValue of a chunk that more data follows, bits 3-15 into every
// chunk after the first, bits 0-2 mask the byte count that the last write chunk
// carries in wValue. Chunks are at most 4096 bytes; written chunks are padded with
// zeros to a multiple of 8.
#include "palMem.h"
#include "palRuntime.h"
#include "palUsbPriv.h"
#include "winapi/kernel32.h"

// Per-read time-out that the flush puts on the reply pipe while it drains it; the pipe's own
// time-out is read first and put back afterwards.
#define PAL_USB_FLUSH_TIMEOUT_MS 10u
// Upper bound on reads in one flush: with the 4096-byte scratch buffer at most 64 × 4096 = 262144
// bytes are discarded per call, so a device that keeps sending cannot hold the flush for ever.
#define PAL_USB_FLUSH_READS_MAX 64u

namespace {

// Adds 7 and clears the low three bits: 13 gives 20 & ~7 = 16, 16 stays 16, 0 stays 0.
u32 _roundUp8(u32 length) { return (length + 7u) & ~7u; }

// The request-type byte comes from the caller (0xC0 is a vendor device-to-host request, 0x40 a
// vendor host-to-device request in the USB setup layout); wIndex is always 0 here.
WINUSB_SETUP_PACKET _setup(u8 requestType, u8 request, u16 value, u16 length) {
    WINUSB_SETUP_PACKET setup;
    setup.RequestType = requestType;
    setup.Request = request;
    setup.Value = value;
    setup.Index = 0;
    setup.Length = length;
    return setup;
}

// Pipe id (endpoint address) of the pipe at an endpoint index.
bool _queryPipeId(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex, u8* pPipeId) {
    WINUSB_PIPE_INFORMATION info = {};
    // A failing query leaves *pPipeId untouched and the slot's last error set, which the callers
    // read for their log.
    if (!pDevice->pIface->pfnWinUsbQueryPipe(pDevice->pIface, alternateSetting, endpointIndex, &info)) return false;
    *pPipeId = info.PipeId;
    return true;
}

// The device, then the pipe id at an endpoint index, for the transfers by index.
u32 _pipeAt(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex, u8* pPipeId) {
    // The device is checked before the query because the query dereferences pDevice->pIface; an
    // endpoint index with no pipe becomes a sensor malfunction rather than a bad parameter.
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (!_queryPipeId(pDevice, alternateSetting, endpointIndex, pPipeId)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_QueryPipe failed - pipeId = %d (%d)", endpointIndex,
                        (int)GetLastError());
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    return KRO_RESULT_OK;
}

// Checks shared by the driver's read and write: the device, then the pipe number.
u32 _checkDriverPipe(PalWinUsbDevice* pDevice, u32 pipeId) {
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Here pipeId is an index into pipes[], not an endpoint address, so the bound is the array
    // size; this check guards every later pipes[pipeId] read in the driver read and write.
    if (pipeId >= PAL_USB_PIPE_COUNT) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid pipeId %d", (int)pipeId);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_OK;
}

// In bulk mode a driver pipe must exist on the device.
bool _pipePresent(PalWinUsbDevice* pDevice, u32 pipeId) {
    if (pDevice->pipes[pipeId].present.load()) return true;
    PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Pipe %d is not present", (int)pipeId);
    return false;
}

}  // namespace

u32 palWinUsbBulkRead(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex, u8* pBuffer, u32 length,
                      u32* pTransferred, OVERLAPPED* pOverlapped) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u8 pipeId = 0;
    u32 status = _pipeAt(pDevice, alternateSetting, endpointIndex, &pipeId);
    if (status == KRO_RESULT_OK) {
        u32 transferred = 0;
        // With an OVERLAPPED, ERROR_IO_PENDING is the normal start of an asynchronous read: status
        // stays OK and *pTransferred is written as 0, so the caller must take the real count from
        // the completion.
        if (!pDevice->pIface->pfnWinUsbReadPipe(pDevice->pIface, pipeId, pBuffer, length, &transferred, pOverlapped)) {
            DWORD error = GetLastError();
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_ReadPipe failed - pipeId = %d (%d)", pipeId,
                            (int)error);
            if (pOverlapped == nullptr || error != ERROR_IO_PENDING) status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        } else if (transferred > length) {
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        if (status == KRO_RESULT_OK && pTransferred != nullptr) *pTransferred = transferred;
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

u32 palWinUsbBulkWrite(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex, const u8* pData, u32 length,
                       OVERLAPPED* pOverlapped) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u8 pipeId = 0;
    u32 status = _pipeAt(pDevice, alternateSetting, endpointIndex, &pipeId);
    if (status == KRO_RESULT_OK) {
        u32 transferred = 0;
        if (!pDevice->pIface->pfnWinUsbWritePipe(pDevice->pIface, pipeId, const_cast<u8*>(pData), length,
                                                 &transferred, pOverlapped)) {
            DWORD error = GetLastError();
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_WritePipe failed - pipeId = %d (%d)", pipeId,
                            (int)error);
            // Same rule for a pending write; success rests only on the slot's result, and the
            // count written is not handed back to the caller.
            if (pOverlapped == nullptr || error != ERROR_IO_PENDING) status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

u32 palWinUsbStopPendingTransfers(PalWinUsbDevice* pDevice, u8 alternateSetting, u8 endpointIndex) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u8 pipeId = 0;
    u32 status = _pipeAt(pDevice, alternateSetting, endpointIndex, &pipeId);
    // Aborts whatever transfers are pending on that pipe; the event thread's disarm and stop paths
    // reach the interrupt pipe through this call.
    if (status == KRO_RESULT_OK && !pDevice->pIface->pfnWinUsbAbortPipe(pDevice->pIface, pipeId)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_AbortPipe failed - pipeId = %d (%d)", pipeId,
                        (int)GetLastError());
        status = KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Always uses alternate setting 0; under WinUSB's pipe policy the value is in milliseconds and 0
// means no time-out.
u32 palWinUsbSetPipeTimeout(PalWinUsbDevice* pDevice, u8 endpointIndex, u32 timeoutMs) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    u8 pipeId = 0;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else if (!_queryPipeId(pDevice, 0, endpointIndex, &pipeId)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbQueryPipe failed (%d)", (int)GetLastError());
        status = KRO_RESULT_SENSOR_MALFUNCTIONED;
    } else if (!pDevice->pIface->pfnWinUsbSetPipePolicy(pDevice->pIface, pipeId, PIPE_TRANSFER_TIMEOUT,
                                                        sizeof(timeoutMs), &timeoutMs)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbSetPipePolicy failed (%d)", (int)GetLastError());
        status = KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

u32 palWinUsbGetPipeTimeout(PalWinUsbDevice* pDevice, u8 endpointIndex, u32* pTimeoutMs) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    u8 pipeId = 0;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else if (pTimeoutMs == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Both request and reply timeout pointers are null");
        status = KRO_RESULT_GEN_BAD_PARAM;
    } else if (!_queryPipeId(pDevice, 0, endpointIndex, &pipeId)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbQueryPipe failed (%d)", (int)GetLastError());
        status = KRO_RESULT_SENSOR_MALFUNCTIONED;
    } else {
        u32 timeout = 0;
        u32 length = sizeof(timeout);
        // length goes in as the buffer size and comes back as the size written, as the pipe-policy
        // getter expects; *pTimeoutMs is written only on success.
        if (!pDevice->pIface->pfnWinUsbGetPipePolicy(pDevice->pIface, pipeId, PIPE_TRANSFER_TIMEOUT, &length,
                                                     &timeout)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbGetPipePolicy failed (%d)", (int)GetLastError());
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        } else {
            *pTimeoutMs = timeout;
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Chunks of at most 4096 bytes until length is reached or a chunk comes back short. With the read
// word 0x80004000 and length 10000: chunk 1 asks 4096 with wValue 0x8000, chunk 2 asks 4096 with
// 0x4000 | 0x8000 = 0xC000, chunk 3 asks 1808 with 0x4000.
u32 palWinUsbBulkReadEP0(PalWinUsbDevice* pDevice, u32 flags, u8 request, u8* pBuffer, u32 length,
                         u32* pTransferred, OVERLAPPED* pOverlapped) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    u32 total = 0;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        // The reply time-out bounds the whole read, as it bounds a read on the reply
        // pipe; 0 means no limit, as for a pipe.
        const u32 budget = pDevice->ep0ReplyTimeoutMs.load();
        // The budget is read once and timed from here, so one slow chunk uses up the time of all
        // later chunks and retries.
        const u32 start = palGetTickCount();
        u32 retries = 0;
        bool first = true;
        while (total < length) {
            u32 remaining = length - total;
            // Only chunks after the first carry flags bits 3-15; bits 0-2 are cleared by the
            // 0xFFF8 mask.
            u16 value = first ? 0 : static_cast<u16>(flags & 0xFFF8u);
            // The high half of the flags is added to any chunk that asks for less than what
            // remains, i.e. when more data follows it.
            if (remaining > PAL_USB_EP0_CHUNK_MAX) value |= static_cast<u16>(flags >> 16);
            u32 chunk = remaining > PAL_USB_EP0_CHUNK_MAX ? PAL_USB_EP0_CHUNK_MAX : remaining;
            u32 got = 0;
            BOOL ok = pDevice->pIface->pfnWinUsbControlTransfer(
                pDevice->pIface, _setup(0xC0, request, value, static_cast<u16>(chunk)), pBuffer + total, chunk, &got,
                pOverlapped);
            // Cleared before the result is checked, so a retry of even the very first chunk is
            // sent as a continuation with flags bits 3-15 in wValue.
            first = false;
            if (!ok) {
                DWORD error = GetLastError();
                // The kernel-mode driver reports an empty chunk as a failure without an
                // error code. After full chunks it is the end of a reply whose length is
                // a multiple of the chunk size, as an empty chunk is on the other roads.
                if (error == ERROR_SUCCESS && total > 0) break;
                // A reply not ready yet: ask again (as a continuation) while the reply
                // time-out lasts, a bounded number of times.
                bool inTime = budget == 0 || palGetTickCount() - start < budget;
                if ((error == ERROR_SEM_TIMEOUT || error == ERROR_SUCCESS) && retries < PAL_USB_EP0_READ_RETRY_MAX &&
                    inTime) {
                    // Retries are counted over the whole read, not per chunk; with a budget of 0
                    // only the limit of 10 stops them.
                    ++retries;
                    continue;
                }
                // A pending asynchronous transfer ends the loop with status OK, so *pTransferred
                // receives only what completed before it.
                if (pOverlapped != nullptr && error == ERROR_IO_PENDING) break;
                PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_ControlTransfer failed - (%d)", (int)error);
                status = KRO_RESULT_SENSOR_MALFUNCTIONED;
                break;
            }
            // An overrun beyond the chunk asked for is a fault, so data past the caller's buffer
            // is never counted.
            if (got > chunk) {
                PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG,
                                "WinUsb_ControlTransfer failed - transferred more than asked (wanted %u transferred %u)\n",
                                chunk, got);
                status = KRO_RESULT_SENSOR_MALFUNCTIONED;
                break;
            }
            total += got;
            // A short chunk ends the reply; a full one goes on, so a reply of exactly length bytes
            // (for example 4096 asked, 4096 received) ends through the loop test without an extra
            // transfer.
            if (got < chunk) break;
        }
    }
    // On failure *pTransferred is left as it was; with length 0 no transfer is sent and it
    // receives 0.
    if (status == KRO_RESULT_OK && pTransferred != nullptr) *pTransferred = total;
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// One host-to-device control transfer of at most 4096 bytes; wValue carries the real length's low
// 12 bits and wLength the padded size, so length 13 goes out as wValue 13 with 16 bytes of data.
// flags plays no part here.
u32 palWinUsbBulkWriteEp0InEp1Out(PalWinUsbDevice* pDevice, u32 flags, u8 request, const u8* pData, u32 length,
                                  OVERLAPPED* pOverlapped) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else if (length > PAL_USB_EP0_CHUNK_MAX) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Buffer too big %d", (int)length);
        status = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        u32 padded = _roundUp8(length);
        // Length 0 pads to 0; one byte is allocated so the allocation is never zero-sized, and a
        // zero-length transfer is sent with wValue 0.
        u8* pPadded = static_cast<u8*>(PAL_MEM_ALLOC(padded == 0 ? 1 : padded));
        if (pPadded == nullptr) {
            PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            // Zeroing gives the padding bytes after the data a defined value.
            palMemSet(pPadded, 0, padded == 0 ? 1 : padded);
            if (length != 0) palMemCpy(pPadded, pData, length);
            u32 sent = 0;
            if (!pDevice->pIface->pfnWinUsbControlTransfer(
                    pDevice->pIface, _setup(0x40, request, static_cast<u16>(length & 0xFFFu), static_cast<u16>(padded)),
                    pPadded, padded, &sent, pOverlapped)) {
                PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_ControlTransfer failed - (%d)",
                                (int)GetLastError());
                status = KRO_RESULT_SENSOR_MALFUNCTIONED;
            } else if (sent != padded) {
                PAL_LOG_WARNING(
                    &g_palSensorLogCtx, PAL_TAG,
                    "WinUsb_ControlTransfer failed - didn't transfer complete package (wanted %u transferred %u)\n",
                    padded, sent);
                status = KRO_RESULT_SENSOR_MALFUNCTIONED;
            }
            // Freed on every path once the allocation succeeded.
            PAL_MEM_FREE(pPadded);
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Full 4096-byte chunks go straight from the caller's data; only the last chunk may need a padded
// copy. With the write word 0x80004007 and length 5003: chunk 1 sends 4096 with wValue 0x8000,
// chunk 2 sends 912 bytes (907 rounded up) with wValue 0x4000 | (907 & 7) = 0x4003.
u32 palWinUsbBulkWriteEp0InEp0Out(PalWinUsbDevice* pDevice, u32 flags, u8 request, const u8* pData, u32 length,
                                  OVERLAPPED* pOverlapped) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    u8* pTail = nullptr;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else if (length % 8u != 0) {
        // The last chunk goes from a zero-padded copy of the final bytes.
        u32 tailLength = length % PAL_USB_EP0_CHUNK_MAX;
        pTail = static_cast<u8*>(PAL_MEM_ALLOC(_roundUp8(tailLength)));
        if (pTail == nullptr) {
            PAL_LOG_ERROR(&g_palSensorLogCtx, PAL_TAG, "Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            palMemSet(pTail, 0, _roundUp8(tailLength));
            palMemCpy(pTail, pData + (length - tailLength), tailLength);
        }
    }
    u32 sent = 0;
    bool first = true;
    // Length 0 sends nothing and returns OK; any failure ends the loop at that chunk with the rest
    // unsent.
    while (status == KRO_RESULT_OK && sent < length) {
        u32 remaining = length - sent;
        u16 value = first ? 0 : static_cast<u16>(flags & 0xFFF8u);
        u32 chunk;
        u8* pChunk;
        if (remaining > PAL_USB_EP0_CHUNK_MAX) {
            chunk = PAL_USB_EP0_CHUNK_MAX;
            value |= static_cast<u16>(flags >> 16);
            pChunk = const_cast<u8*>(pData) + sent;
        } else {
            chunk = _roundUp8(remaining);
            // Only the last chunk's byte count modulo 8 goes in, masked by flags bits 0-2; for 907
            // bytes and mask 7 that is 3.
            value |= static_cast<u16>(remaining & (flags & 7u));
            // pTail exists only when the length is not a multiple of 8; otherwise rounding changes
            // nothing and the last chunk is sent from the caller's memory.
            pChunk = pTail != nullptr ? pTail : const_cast<u8*>(pData) + sent;
        }
        u32 transferred = 0;
        if (!pDevice->pIface->pfnWinUsbControlTransfer(pDevice->pIface,
                                                       _setup(0x40, request, value, static_cast<u16>(chunk)), pChunk,
                                                       chunk, &transferred, pOverlapped)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "WinUsb_ControlTransfer failed - (%d)", (int)GetLastError());
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        } else if (transferred != chunk) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG,
                            "WinUsb_ControlTransfer failed - didn't transfer complete piece (wanted %u transferred %u)\n",
                            chunk, transferred);
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        } else {
            // Adds the real bytes, not the padding (907, not 912), so sent ends exactly at length.
            sent += chunk < remaining ? chunk : remaining;
        }
        first = false;
    }
    // Freed whether the loop ended in success or failure.
    if (pTail != nullptr) PAL_MEM_FREE(pTail);
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Passes the caller's setup fields through as one synchronous transfer; wLength is 16 bits, so
// longer buffers are refused before any transfer.
u32 palUsbDriverCtrlRequest(PalWinUsbDevice* pDevice, u8 bmRequestType, u8 bRequest, u16 wValue, u8* pBuffer,
                            u32 length) {
    PAL_TRACE_ENTER(&g_palSensorLogCtx, PAL_TAG);
    u32 status = KRO_RESULT_OK;
    if (pDevice == nullptr) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Invalid device object pointer");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else if (length > 0xFFFFu) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Buffer too big %d", (int)length);
        status = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        u32 transferred = 0;
        if (!pDevice->pIface->pfnWinUsbControlTransfer(pDevice->pIface,
                                                       _setup(bmRequestType, bRequest, wValue, static_cast<u16>(length)),
                                                       pBuffer, length, &transferred, nullptr)) {
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "palWinUsbVendorSpecificRequest failed. (%d)",
                            (int)GetLastError());
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        } else if ((bmRequestType & 0x80u) != 0 && transferred != length) {
            // A short answer would leave the caller's buffer partly as it was.
            PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG,
                            "palWinUsbVendorSpecificRequest failed - short answer (wanted %u transferred %u)", length,
                            transferred);
            status = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
    }
    PAL_TRACE_EXIT(&g_palSensorLogCtx, PAL_TAG);
    return status;
}

// Pipe id 0 is the default control endpoint; the stored budget changes only after the policy is
// set, so a failure leaves both the pipe and ep0ReplyTimeoutMs as they were.
u32 palWinUsbSetEp0ReplyTimeoutPriv(PalWinUsbDevice* pDevice, u32 timeoutMs) {
    // Each chunk waits at most the time the whole read may take.
    PalWinUsbIface* pIface = pDevice->pIface;
    if (!pIface->pfnWinUsbSetPipePolicy(pIface, 0, PIPE_TRANSFER_TIMEOUT, sizeof(timeoutMs), &timeoutMs)) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "pfnWinUsbSetPipePolicy failed (%d)", (int)GetLastError());
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    pDevice->ep0ReplyTimeoutMs.store(timeoutMs);
    return KRO_RESULT_OK;
}

void palWinUsbFlushReplyPipePriv(PalWinUsbDevice* pDevice) {
    PalWinUsbPipe& pipe = pDevice->pipes[PAL_USB_PIPE_REPLY];
    // Cleared before anything else, so a flush that gives up early is not tried again before the
    // next write unless a later read fails.
    pDevice->replyStale = 0;
    if (!pipe.present.load()) return;
    PalWinUsbIface* pIface = pDevice->pIface;
    u8 pipeId = 0;
    if (!_queryPipeId(pDevice, 0, pipe.endpointIndex.load(), &pipeId)) return;
    u32 previous = PAL_USB_PIPE_TIMEOUT_DEFAULT;
    u32 previousLength = sizeof(previous);
    if (!pIface->pfnWinUsbGetPipePolicy(pIface, pipeId, PIPE_TRANSFER_TIMEOUT, &previousLength, &previous)) return;
    u32 shortTimeout = PAL_USB_FLUSH_TIMEOUT_MS;
    if (!pIface->pfnWinUsbSetPipePolicy(pIface, pipeId, PIPE_TRANSFER_TIMEOUT, sizeof(shortTimeout), &shortTimeout)) {
        return;
    }
    // Scratch buffer on the stack, the size of the largest endpoint-0 chunk.
    u8 scratch[PAL_USB_EP0_CHUNK_MAX];
    u32 discarded = 0;
    for (u32 i = 0; i < PAL_USB_FLUSH_READS_MAX; ++i) {
        u32 got = 0;
        // A failed read (including a 10 ms time-out) or an empty one ends the drain, so a quiet
        // pipe costs one short read.
        if (!pIface->pfnWinUsbReadPipe(pIface, pipeId, scratch, sizeof(scratch), &got, nullptr) || got == 0) break;
        discarded += got;
    }
    if (discarded != 0) {
        PAL_LOG_WARNING(&g_palSensorLogCtx, PAL_TAG, "Discarded %u bytes of a late reply", discarded);
    }
    // Puts back the time-out read at the start; a failure here is not reported.
    pIface->pfnWinUsbSetPipePolicy(pIface, pipeId, PIPE_TRANSFER_TIMEOUT, sizeof(previous), &previous);
}

// In endpoint-0 mode pipeId is only range-checked and the read goes over control transfers;
// otherwise it reads the pipe at that index, which must be present.
u32 palUsbDriverRead(PalWinUsbDevice* pDevice, u32 pipeId, u32 ep0Flags, u8 ep0Request, u8* pBuffer, u32 length,
                     u32* pTransferred) {
    u32 status = _checkDriverPipe(pDevice, pipeId);
    if (status != KRO_RESULT_OK) return status;
    u32 transferred = 0;
    if (pDevice->transferMode.load() == PAL_USB_MODE_EP0) {
        status = palWinUsbBulkReadEP0(pDevice, ep0Flags, ep0Request, pBuffer, length, &transferred, nullptr);
    } else if (!_pipePresent(pDevice, pipeId)) {
        return KRO_RESULT_GEN_BAD_PARAM;
    } else {
        status = palWinUsbBulkRead(pDevice, 0, pDevice->pipes[pipeId].endpointIndex.load(), pBuffer, length,
                                   &transferred, nullptr);
        // Only a failed bulk read on the reply pipe marks the pipe stale, so in endpoint-0 mode
        // replyStale is never set by this function.
        if (status != KRO_RESULT_OK && pipeId == PAL_USB_PIPE_REPLY) pDevice->replyStale = 1;
    }
    // *pTransferred is written only on success.
    if (status == KRO_RESULT_OK && pTransferred != nullptr) *pTransferred = transferred;
    return status;
}

u32 palUsbDriverWrite(PalWinUsbDevice* pDevice, u32 pipeId, u32 ep0Flags, u8 ep0Request, const u8* pData,
                      u32 length) {
    u32 status = _checkDriverPipe(pDevice, pipeId);
    if (status != KRO_RESULT_OK) return status;
    // A reply that came after its read gave up must not answer this command.
    if (pDevice->replyStale) palWinUsbFlushReplyPipePriv(pDevice);
    switch (pDevice->transferMode.load()) {
        case PAL_USB_MODE_BULK:
            // In bulk mode the pipe index chooses the endpoint; the other modes ignore pipeId
            // beyond its range check.
            if (!_pipePresent(pDevice, pipeId)) return KRO_RESULT_GEN_BAD_PARAM;
            return palWinUsbBulkWrite(pDevice, 0, pDevice->pipes[pipeId].endpointIndex.load(), pData, length, nullptr);
        case PAL_USB_MODE_REPLY_ONLY:
            // Reply-only mode sends the whole frame as one control transfer, so frames above 4096
            // bytes are refused there.
            return palWinUsbBulkWriteEp0InEp1Out(pDevice, ep0Flags, ep0Request, pData, length, nullptr);
        // Endpoint-0 mode and any other mode value take the chunked endpoint-0 write.
        default:
            return palWinUsbBulkWriteEp0InEp0Out(pDevice, ep0Flags, ep0Request, pData, length, nullptr);
    }
}
