// Mode changes of the sensor (boot loader in and out, boot-loader patches), the
// secure-bio connect, and the routine that sets both USB pipe time-outs at once.
//
// This build carries no boot-loader support: entering and leaving the boot loader,
// loading a patch and the secure-bio connect answer 113 until they are added here.
// The pipe time-out routine is complete (io-control 34 uses it).
#include "orbinSensor.h"

u32 _orbinBootLoaderModeEnter(OrbinSensorContext* hSensor) { return KRO_RESULT_GEN_NOT_IMPLEMENTED; }

u32 _orbinBootLoaderModeExit(OrbinSensorContext* hSensor) { return KRO_RESULT_GEN_NOT_IMPLEMENTED; }

// Io-control 6: one boot-loader patch (orbinCmdDownloadBootLoaderPatch once the boot
// loader is supported).
u32 _orbinBootLoaderPatchLoad(OrbinSensorContext* hSensor, BlobData* pPatch) {
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 orbinSecureBioConnect(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

namespace {

u32 _orbinPipeTimeoutGet(OrbinSensorContext* hSensor, u32 pipe, u32* pMs) {
    u8 in[4];
    u8 out[4] = {};
    kro::storeLe32(in, pipe);
    u32 result = orbinProtoIoControl(hSensor, ORBIN_PROTO_GET_PIPE_TIMEOUT, in, sizeof(in), out, sizeof(out), nullptr);
    if (result == KRO_RESULT_OK) *pMs = kro::loadLe32(out);
    return result;
}

u32 _orbinPipeTimeoutSet(OrbinSensorContext* hSensor, u32 pipe, u32 ms) {
    u8 in[8];
    kro::storeLe32(in, pipe);
    kro::storeLe32(in + 4, ms);
    return orbinProtoIoControl(hSensor, ORBIN_PROTO_SET_PIPE_TIMEOUT, in, sizeof(in), nullptr, 0, nullptr);
}

}  // namespace

// Pipe 0 is the request pipe, pipe 1 the reply pipe. Each time-out is set only when it
// differs; the old values are reported only when every step succeeded.
u32 _orbinSetPipeTimeouts(OrbinSensorContext* hSensor, u32 requestMs, u32 replyMs, u32* pOldRequestMs,
                          u32* pOldReplyMs) {
    u32 oldRequest = 0, oldReply = 0;
    u32 result = _orbinPipeTimeoutGet(hSensor, PAL_USB_PIPE_REQUEST, &oldRequest);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("orbinProtoIoControl failed to get request pipe timeout value (%d)", (int)result);
        return result;
    }
    result = _orbinPipeTimeoutGet(hSensor, PAL_USB_PIPE_REPLY, &oldReply);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("orbinProtoIoControl failed to get reply pipe timeout value (%d)", (int)result);
        return result;
    }
    if (oldReply != replyMs) {
        result = _orbinPipeTimeoutSet(hSensor, PAL_USB_PIPE_REPLY, replyMs);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinProtoIoControl failed with return value %d", (int)result);
            return result;
        }
    }
    if (oldRequest != requestMs) {
        result = _orbinPipeTimeoutSet(hSensor, PAL_USB_PIPE_REQUEST, requestMs);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinProtoIoControl failed with return value %d", (int)result);
            return result;
        }
    }
    if (pOldRequestMs != nullptr) *pOldRequestMs = oldRequest;
    if (pOldReplyMs != nullptr) *pOldReplyMs = oldReply;
    return KRO_RESULT_OK;
}
