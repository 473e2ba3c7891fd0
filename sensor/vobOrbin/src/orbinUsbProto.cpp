// The sensor's USB protocol: the three protocol operations of a sensor context (open,
// close, io-control) over the platform USB driver. Every device access of the module
// is one protocol io-control code; this file maps the codes onto the driver's
// requests, its request and reply pipes and two vendor control requests.
#include "orbinSensor.h"

namespace {

const char kDeviceInfoName[] = "KRODRV_IOCTL_DEVICE_INFO";
const char kTlsStateName[] = "KRODRV_IOCTL_GET_TLS_STATE";
const char kSendCmdDataName[] = "KRODRV_IOCTL_SEND_CMD_DATA";
const char kWriteDftName[] = "KRODRV_IOCTL_WRITE_DFT";
const char kDeviceStateName[] = "KRODRV_IOCTL_GET_DEVICE_STATE";

// The driver takes these flags and request numbers as they stand for the two halves of a command
// exchange: the write pair goes with the request pipe and the read pair with the reply pipe.
#define ORBIN_EP0_WRITE_FLAGS 0x80004007u
#define ORBIN_EP0_READ_FLAGS 0x80004000u
#define ORBIN_EP0_WRITE_REQUEST 0x16u
#define ORBIN_EP0_READ_REQUEST 0x17u
// Request types of the two vendor control requests. The IN type reads the TLS state and the OUT
// type writes DFT data; both requests pass 0 as their value argument.
#define ORBIN_VENDOR_IN 0xC0u
#define ORBIN_VENDOR_OUT 0x40u
#define ORBIN_TLS_STATE_REQUEST 0x14u
#define ORBIN_DFT_WRITE_REQUEST 0x15u
// The number of bytes the driver's VID/PID request fills. They are copied unchanged to the front
// of a device-info reply.
#define ORBIN_VID_PID_SIZE 5u

// Writes the whole frame on the request pipe, then reads the reply from the reply
// pipe; a failed write is returned without a read.
u32 _orbinUsbCmdDataSend(OrbinUsbProtoContext* pContext, const u8* pFrame, u32 frameLength, u8* pReply,
                         u32 replyLength, u32* pReturned) {
    u32 result = palUsbDriverWrite(pContext->hDriver, PAL_USB_PIPE_REQUEST, ORBIN_EP0_WRITE_FLAGS,
                                   ORBIN_EP0_WRITE_REQUEST, pFrame, frameLength);
    if (result != KRO_RESULT_OK) return result;
    // The driver writes its count of reply bytes to pReturned, and replyLength bounds that count.
    return palUsbDriverRead(pContext->hDriver, PAL_USB_PIPE_REPLY, ORBIN_EP0_READ_FLAGS, ORBIN_EP0_READ_REQUEST,
                            pReply, replyLength, pReturned);
}

u32 _orbinUsbTlsStateGet(OrbinUsbProtoContext* pContext, u8* pBuffer, u32 length) {
    return palUsbDriverCtrlRequest(pContext->hDriver, ORBIN_VENDOR_IN, ORBIN_TLS_STATE_REQUEST, 0, pBuffer, length);
}

u32 _orbinUsbDftWrite(OrbinUsbProtoContext* pContext, u8* pBuffer, u32 length) {
    return palUsbDriverCtrlRequest(pContext->hDriver, ORBIN_VENDOR_OUT, ORBIN_DFT_WRITE_REQUEST, 0, pBuffer, length);
}

// pIn and inLength go unchanged to the driver's VID/PID request. pOut must hold at least
// ORBIN_DEVICE_INFO_SIZE bytes: the five id bytes come first and the transport byte sits at offset
// 5.
u32 _orbinUsbDeviceInfo(OrbinUsbProtoContext* pContext, const u8* pIn, u32 inLength, void* pOut, u32 outLength,
                        u32* pReturned) {
    if (pOut == nullptr || outLength < ORBIN_DEVICE_INFO_SIZE) {
        ORBIN_LOG_WARNING("%s dstLength=%u dst=(%p)", kDeviceInfoName, outLength, pOut);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Zeroed so that any byte the driver leaves unfilled reaches the reply as 0.
    u8 ids[ORBIN_VID_PID_SIZE] = {};
    // The driver's own returned count is not asked for. A driver failure is passed up before pOut
    // is touched.
    u32 result =
        palUsbDriverIoControl(pContext->hDriver, KRODRV_IOCTL_GET_VID_PID, pIn, inLength, ids, sizeof(ids), nullptr);
    if (result != KRO_RESULT_OK) return result;
    ORBIN_LOG_STATUS("KRODRV_IOCTL_DEVICE_INFO ioctl");
    u8* out = static_cast<u8*>(pOut);
    palMemCpy(out, ids, sizeof(ids));  // u16 product id, u16 vendor id, u8 subclass
    out[5] = ORBIN_TRANSPORT_USB;
    // The count reported is always the fixed record size, even when the caller gave a larger
    // outLength.
    if (pReturned != nullptr) *pReturned = ORBIN_DEVICE_INFO_SIZE;
    return KRO_RESULT_OK;
}

// Only one byte of pOut is written, so any non-zero outLength passes this check.
u32 _orbinUsbTlsState(OrbinUsbProtoContext* pContext, void* pOut, u32 outLength) {
    if (pOut == nullptr || outLength == 0) {
        ORBIN_LOG_WARNING("%s Src:(%p) SrcLen:%u", kTlsStateName, pOut, outLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The vendor request reads a two-byte little-endian word. Only its low byte reaches the
    // caller, while the log shows the whole word. For example, bytes 01 00 give pOut[0] = 1 and a
    // logged status of 1.
    u8 word[2] = {};
    u32 result = _orbinUsbTlsStateGet(pContext, word, sizeof(word));
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("Failed to get the device security info.");
        return result;
    }
    static_cast<u8*>(pOut)[0] = word[0];
    ORBIN_LOG_STATUS("%s TLS session status: %d", kTlsStateName, (int)kro::loadLe16(word));
    return KRO_RESULT_OK;
}

u32 _orbinUsbSendCmdData(OrbinUsbProtoContext* pContext, const u8* pIn, u32 inLength, void* pOut, u32 outLength,
                         u32* pReturned) {
    // pOut is a BlobData that describes where the reply goes, not raw reply space, hence the exact
    // size check. inLength is not checked, so the frame length goes on to the driver as given.
    if (pIn == nullptr || pOut == nullptr || outLength != sizeof(BlobData)) {
        ORBIN_LOG_WARNING("%s src=%p srcLength=%u dst=%p dstLength=%u", kSendCmdDataName, (const void*)pIn, inLength,
                          pOut, outLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BlobData* pReply = static_cast<BlobData*>(pOut);
    u32 returned = 0;
    // The reply lands in the caller's blob buffer, at most pReply->length bytes. The blob's length
    // field is left as it was, and the count read leaves only through pReturned. pReturned is set
    // even on failure: it is 0 after a failed write, because no read happens then.
    u32 result = _orbinUsbCmdDataSend(pContext, pIn, inLength, pReply->pData, pReply->length, &returned);
    if (pReturned != nullptr) *pReturned = returned;
    return result;
}

// This code has no output: pOut and pReturned of the caller are never touched.
u32 _orbinUsbWriteDft(OrbinUsbProtoContext* pContext, const u8* pIn, u32 inLength) {
    if (pIn == nullptr || inLength == 0) {
        ORBIN_LOG_WARNING("%s src=%p srcLength=%u", kWriteDftName, (const void*)pIn, inLength);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The control request takes a writable buffer; it only reads it.
    return _orbinUsbDftWrite(pContext, const_cast<u8*>(pIn), inLength);
}

// pIn goes to the driver's interrupt-data request. pOut must hold ORBIN_DEVICE_STATE_SIZE bytes,
// but only the first three are written.
u32 _orbinUsbDeviceState(OrbinUsbProtoContext* pContext, const u8* pIn, u32 inLength, void* pOut, u32 outLength) {
    if (pOut == nullptr || outLength < ORBIN_DEVICE_STATE_SIZE) {
        ORBIN_LOG_WARNING("%s dstLength=%u dst=(%p)", kDeviceStateName, outLength, pOut);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Zeroed so that bytes the driver does not fill read as 0.
    u8 record[PAL_USB_INTERRUPT_DATA_SIZE] = {};
    u32 result = palUsbDriverIoControl(pContext->hDriver, KRODRV_IOCTL_INTERRUPT_DATA_GET, pIn, inLength, record,
                                       sizeof(record), nullptr);
    if (result != KRO_RESULT_OK) return result;
    // Sensor state, frame counter, event counter; the other bytes stay as they were.
    u8* out = static_cast<u8*>(pOut);
    out[0] = record[0];
    out[1] = record[5];
    out[2] = record[6];
    return KRO_RESULT_OK;
}

}  // namespace

// Fills the sensor context's three protocol slots. Only the USB interface is served: any other
// kind reported by the platform leaves the slots as they were and answers not implemented.
u32 _orbinProtoOpsSelect(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Sensor handle is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u8 kind = 0;
    u32 result = palUsbDriverGetCommInterface(&kind);
    if (result != KRO_RESULT_OK) return result;
    if (kind != PAL_COMM_INTERFACE_USB) {
        ORBIN_LOG_ERROR("Unknown communication interface (%d)", (int)kind);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    hSensor->pfnProtoOpen = orbinUsbProtoOpen;
    hSensor->pfnProtoClose = orbinUsbProtoClose;
    hSensor->pfnProtoIoControl = orbinUsbProtoIoControl;
    return KRO_RESULT_OK;
}

u32 orbinUsbProtoOpen(PalWinUsbDevice* hDriver, OrbinUsbProtoContext** ppContext) {
    ORBIN_TRACE_ENTER();
    // An allocation failure answers this initial code, not an out-of-memory code, and *ppContext
    // keeps whatever it held before.
    u32 result = KRO_RESULT_GEN_INVALID;
    OrbinUsbProtoContext* pContext = static_cast<OrbinUsbProtoContext*>(PAL_MEM_ALLOC(sizeof(OrbinUsbProtoContext)));
    if (pContext == nullptr) {
        ORBIN_LOG_ERROR("Unable to allocate USB device context.");
    } else {
        // Only hDriver is set in the new context; the handle is borrowed, not opened here.
        pContext->hDriver = hDriver;
        *ppContext = pContext;
        result = KRO_RESULT_OK;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Frees a context made by orbinUsbProtoOpen. The caller must not pass the pointer to any protocol
// operation afterwards.
u32 orbinUsbProtoClose(OrbinUsbProtoContext* pContext) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (pContext == nullptr) {
        ORBIN_LOG_WARNING("NULL device context.");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        ORBIN_LOG_STATUS("Close driver");
        pContext->hDriver = nullptr;  // the driver handle is closed by its owner
        PAL_MEM_FREE(pContext);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinUsbProtoIoControl(OrbinUsbProtoContext* pContext, u32 code, const u8* pIn, u32 inLength, void* pOut,
                           u32 outLength, u32* pReturned) {
    ORBIN_TRACE_ENTER();
    u32 result;
    // Both the context and its driver handle are checked before the code is looked at, so any
    // request on a context without a driver answers the null-pointer code.
    if (pContext == nullptr) {
        ORBIN_LOG_WARNING("NULL device context.");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (pContext->hDriver == nullptr) {
        ORBIN_LOG_WARNING("NULL driver handle.");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        // ORBIN_PROTO_* cases pass every argument unchanged to the driver's io-control with the
        // matching driver code. KRODRV_IOCTL_* cases go to the handlers above, which check their
        // own arguments and may ignore some of them.
        switch (code) {
            case ORBIN_PROTO_HARDWARE_RESET:
                result = palUsbDriverIoControl(pContext->hDriver, KRODRV_IOCTL_HARDWARE_RESET, pIn, inLength, pOut,
                                               outLength, pReturned);
                break;
            case ORBIN_PROTO_DEVICE_REOPEN:
                result = palUsbDriverIoControl(pContext->hDriver, KRODRV_IOCTL_DEVICE_REOPEN, pIn, inLength, pOut,
                                               outLength, pReturned);
                break;
            case ORBIN_PROTO_GET_PIPE_TIMEOUT:
                result = palUsbDriverIoControl(pContext->hDriver, KRODRV_IOCTL_GET_PIPE_TIMEOUT, pIn, inLength, pOut,
                                               outLength, pReturned);
                break;
            case ORBIN_PROTO_SET_PIPE_TIMEOUT:
                result = palUsbDriverIoControl(pContext->hDriver, KRODRV_IOCTL_SET_PIPE_TIMEOUT, pIn, inLength, pOut,
                                               outLength, pReturned);
                break;
            // Device reset sends the driver's hardware reset with no buffers and ignores all of
            // the caller's arguments. A failure is logged and still returned.
            case ORBIN_PROTO_DEVICE_RESET:
                result = palUsbDriverIoControl(pContext->hDriver, KRODRV_IOCTL_HARDWARE_RESET, nullptr, 0, nullptr, 0,
                                               nullptr);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_WARNING("palDriverIoControl DEVICE_RESET failed (%d)", (int)result);
                }
                break;
            case KRODRV_IOCTL_DEVICE_INFO:
                result = _orbinUsbDeviceInfo(pContext, pIn, inLength, pOut, outLength, pReturned);
                break;
            case KRODRV_IOCTL_GET_TLS_STATE:
                result = _orbinUsbTlsState(pContext, pOut, outLength);
                break;
            case KRODRV_IOCTL_SEND_CMD_DATA:
                result = _orbinUsbSendCmdData(pContext, pIn, inLength, pOut, outLength, pReturned);
                break;
            case KRODRV_IOCTL_WRITE_DFT:
                result = _orbinUsbWriteDft(pContext, pIn, inLength);
                break;
            case KRODRV_IOCTL_GET_DEVICE_STATE:
                result = _orbinUsbDeviceState(pContext, pIn, inLength, pOut, outLength);
                break;
            // Any other code answers not implemented without reaching the driver.
            default:
                ORBIN_LOG_WARNING("Unknown Request=0x%08X", code);
                result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
                break;
        }
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Forwards through the slot filled by _orbinProtoOpsSelect, using the sensor's pProtoCtx as the
// protocol context. A null handle or an unfilled slot answers the null-pointer code.
u32 orbinProtoIoControl(OrbinSensorContext* hSensor, u32 code, const u8* pIn, u32 inLength, void* pOut,
                        u32 outLength, u32* pReturned) {
    if (hSensor == nullptr || hSensor->pfnProtoIoControl == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    return hSensor->pfnProtoIoControl(hSensor->pProtoCtx, code, pIn, inLength, pOut, outLength, pReturned);
}
