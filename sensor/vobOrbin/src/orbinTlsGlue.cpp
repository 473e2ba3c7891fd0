// TLS session glue of the sensor context: whether a sensor needs a secure session,
// its establishment, the protection of every command frame in the send path, the
// session close, and the session-state queries.
//
// This build carries no TLS client yet: no TLS context is ever created, so every
// frame travels in clear. A sensor that needs no TLS (provisioning state 0, 1 or 4)
// is served fully; one that needs TLS answers 204 at establishment, the path a host
// without pairing data takes. The TLS client attaches at the marked places.
#include "orbinSensor.h"

namespace {

#define ORBIN_TLS_RECORD_OVERHEAD 69u

bool _orbinTlsNotRequired(u8 provisioningState) {
    return provisioningState == 0 || provisioningState == 1 || provisioningState == 4;
}

}  // namespace

u32 orbinTlsSensorSessionStatusGet(OrbinSensorContext* hSensor, u32* pInSession) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pInSession == nullptr) {
        ORBIN_LOG_WARNING("Invalid pointer received.");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        *pInSession = 0;
        u8 state = 0;
        result = orbinProtoIoControl(hSensor, KRODRV_IOCTL_GET_TLS_STATE, nullptr, 0, &state, 1, nullptr);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Get TLS status failed with 0x%X.", result);
        } else if (state != 0) {
            *pInSession = 1;
        }
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinTlsHostSessionStatusGet(OrbinSensorContext* hSensor, u32* pInSession) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pInSession == nullptr) {
        ORBIN_LOG_WARNING("Invalid pointer received.");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        *pInSession = 0;
        if (hSensor->hTls == nullptr) {
            ORBIN_LOG_STATUS("TLS context is not initialized.");
        }
        // TLS client: *pInSession := vobTlsIsInSecureSession(hSensor->hTls).
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinTlsEstablishSession(OrbinSensorContext* hSensor) {
    ORBIN_TRACE_ENTER();
    u32 result;
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (_orbinTlsNotRequired(hSensor->deviceInfo.provisioningState)) {
        ORBIN_LOG_WARNING("Sensor is not provisioned. Unable to establish TLS");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_OK;
    } else if (!orbinSecurityIsPairingDataPresent(hSensor)) {
        ORBIN_LOG_WARNING("Host doesn't have pairing data. Need to perform pairing");
        result = KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    } else {
        // TLS client: session status of both sides, context from the pairing data and
        // the handshake over protocol code 103. Without a client no session can exist.
        result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }

    if (result == KRO_RESULT_SENSOR_MALFUNCTIONED) {
        ORBIN_LOG_WARNING("vobTlsEstablish failed, indicate device as malfunction.");
    } else {
        ORBIN_LOG_WARNING("orbinTlsEstablishSession failed  with return value %d.", (int)result);
        result = KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
    }
    orbinTlsSessionClose(hSensor, 0);
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinTlsWrap(OrbinSensorContext* hSensor, BlobData* pRecord, BlobData* pReply) {
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor->hTls == nullptr) {
        ORBIN_LOG_WARNING("TLS context is not initialized.");
        return KRO_RESULT_OK;
    }
    // TLS client: vobTlsWrap(hTls, pRecord, pReply) puts the protected record in place
    // of the frame and adds ORBIN_TLS_RECORD_OVERHEAD to pReply->length.
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 orbinTlsUnwrap(OrbinSensorContext* hSensor, BlobData* pData) {
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor->hTls == nullptr) {
        ORBIN_LOG_WARNING("TLS context is not initialized.");
        return KRO_RESULT_OK;
    }
    // TLS client: vobTlsUnwrap(hTls, pData) checks and decrypts in place.
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

void orbinTlsRecordFree(BlobData* pRecord) {
    // TLS client: the protected record is the client's buffer (vobTlsBufferFree).
    if (pRecord->pData != nullptr) PAL_MEM_FREE(pRecord->pData);
    pRecord->pData = nullptr;
    pRecord->length = 0;
}

u32 orbinTlsSessionClose(OrbinSensorContext* hSensor, u32 sendClose) {
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor->hTls == nullptr) {
        ORBIN_LOG_WARNING("TLS context is not initialized.");
        return KRO_RESULT_OK;
    }
    // TLS client: close-notify when asked and the sensor is in session, then
    // vobTlsUninit(hTls).
    hSensor->hTls = nullptr;
    return KRO_RESULT_OK;
}
