// TLS session glue of the sensor context: whether a sensor needs a secure session,
// the TLS client context made from the pairing data, the handshake carried over the
// protocol's code 103, the protection of every command frame in the send path, the
// session close (with or without close-notify), the session-state queries and the
// session data.
//
// Which sensors use TLS, by provisioning state: 0, 1 and 4 none; 3 certificates when
// the advanced-security flag is set, else the pre-shared key; 2 and 5 to 15
// certificates.
//
// No clear text where the channel is needed. While the provisioning state requires the
// channel, or the host holds pairing data for the sensor whatever state it claims, a
// frame that the wrap leaves in clear goes out only when its command runs without a
// session by design (orbinTlsClearSendCheck; the list is in the module's README);
// every other command is refused (204) before a byte is written. A reply that fails
// its TLS check ends the session and marks it lost; while the host holds pairing
// data, every later command is refused (202), until a session is established again
// or the sensor is reset (which ends the sensor's side too).
#include "orbinSensor.h"
#include "vobTls.h"

namespace {

u32 _orbinTlsSecurityType(const OrbinSensorContext* hSensor) {
    if (hSensor->deviceInfo.provisioningState == ORBIN_PROVISIONING_PAIRABLE &&
        hSensor->deviceInfo.advancedSecurity == 0) {
        return tlsSecurityTypePsk;
    }
    return tlsSecurityTypeEcc;
}

// Destroys the context the sensor context holds, if any. The field is cleared before
// the context is released, so no path can reach a released context.
u32 _orbinTlsContextDrop(OrbinSensorContext* hSensor) {
    TLSClntCtx* hTls = hSensor->hTls;
    hSensor->hTls = nullptr;
    return hTls != nullptr ? vobTlsUninit(hTls) : KRO_RESULT_OK;
}

// Frame state selector of the frame dimension; partition of the host's own records.
#define ORBIN_FRAME_STATE_SELECTOR_DIMENSION 7u
#define ORBIN_FRAME_STATE_SELECTOR_AT 8u
// The content type of a TLS alert record: the frame of a close-notify.
#define ORBIN_TLS_ALERT_RECORD 0x15u

// The close-notify the TLS client built: a frame that starts with the alert content
// type and passes the wrap as it stands, because the client has sent its close alert
// (the wrap refuses every other frame from then on).
bool _orbinTlsIsCloseNotify(const OrbinSensorContext* hSensor, const u8* frame, u32 length) {
    return frame != nullptr && length != 0 && frame[0] == ORBIN_TLS_ALERT_RECORD && hSensor->hTls != nullptr &&
           vobTlsIsCloseAlertSent(hSensor->hTls) != 0;
}

// Commands that run without a session by design: what initialisation reads before its
// handshake (version, start information, IOTA records, the idle time-out, which only
// an SPI transport sends, and the frame dimension of a sensor without a channel),
// pairing, the sensor reset, the boot loader and firmware download (the module's own
// three mode-word updates, patches), the secure-bio connect, the host partition
// (storage information and partition 2 only), and the close-notify record itself. The
// handshake flights and the session-status query do not come this way (protocol codes
// 103 and 102 directly).
bool _orbinTlsRunsWithoutSession(const OrbinSensorContext* hSensor, const u8* frame, u32 length) {
    if (frame == nullptr || length == 0) return false;
    switch (frame[0]) {
        case KROFW_CMD_GET_VERSION:
        case KROFW_CMD_RESET:
        case KROFW_CMD_GET_STARTINFO:
        case KROFW_CMD_STORAGE_INFO_GET:
        case KROFW_CMD_BOOTLDR_PATCH:
        case KROFW_CMD_IOTA_FIND:
        case KROFW_CMD_PAIR:
        case KROFW_CMD_SECURE_BIO_CONNECT:
            return true;
        case KROFW_CMD_TIDLE_SET:
            return orbinIsSpi(hSensor);
        case KROFW_CMD_SENSOR_MODE_SET:
            return orbinModeWordsFrameIsOwn(frame, length);
        case KROFW_CMD_FRAME_STATE_GET:
            return length > ORBIN_FRAME_STATE_SELECTOR_AT &&
                   frame[ORBIN_FRAME_STATE_SELECTOR_AT] == ORBIN_FRAME_STATE_SELECTOR_DIMENSION;
        case KROFW_CMD_STORAGE_PART_FORMAT:
        case KROFW_CMD_STORAGE_PART_READ:
        case KROFW_CMD_STORAGE_PART_WRITE:
            return length > 1 && frame[1] == ORBIN_HOST_PARTITION_ID;
        case ORBIN_TLS_ALERT_RECORD:
            return _orbinTlsIsCloseNotify(hSensor, frame, length);
        default:
            return false;
    }
}

// Clear frames are refused once a session was lost while the host holds pairing data.
bool _orbinTlsClearRefused(const OrbinSensorContext* hSensor) {
    return hSensor->tlsSessionLost != 0 && hSensor->pairingData.pData != nullptr;
}

// One flight out and the sensor's answer back: protocol code 103 with the answer
// buffer the client asked for (pIn->length bytes); pIn->length becomes the answer's
// length.
u32 _orbinTlsFlightExchange(OrbinSensorContext* hSensor, const BlobData* pOut, BlobData* pIn) {
    pIn->pData = static_cast<u8*>(PAL_MEM_ALLOC(pIn->length));
    if (pIn->pData == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    u32 returned = 0;
    u32 result = orbinProtoIoControl(hSensor, KRODRV_IOCTL_SEND_CMD_DATA, pOut->pData, pOut->length, pIn,
                                     sizeof(BlobData), &returned);
    if (result == KRO_RESULT_OK) pIn->length = returned;
    return result;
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
        } else {
            *pInSession = vobTlsIsInSecureSession(hSensor->hTls);
        }
    }
    ORBIN_TRACE_EXIT();
    return result;
}

TLSClntCtx* orbinTlsInitCtx(OrbinSensorContext* hSensor, u32 type) {
    ORBIN_TRACE_ENTER();
    hVobTls hTls = nullptr;
    PalTagValContainer* hContainer = nullptr;
    u8 ssKey[VOB_TLS_SS_KEY_LEN];
    u8 eccParams[VOB_TLS_ECC_PARAMS_LEN];
    BlobData items[4] = {{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}};  // by reference
    bool haveEccParams = false;
    u32 result;
    palMemSet(ssKey, 0, sizeof(ssKey));
    palMemSet(eccParams, 0, sizeof(eccParams));

    do {
        VobDeviceInfo info = hSensor->deviceInfo;
        BlobData key = {ORBIN_SS_KEY_LEN, ssKey};
        result = orbinSecurityGetSSPubKey(&info, &key);
        if (result != KRO_RESULT_OK) break;

        result = palTagValContainerInit(&hContainer);
        if (result == KRO_RESULT_OK) result = orbinSecurityGetPairingData(hSensor, hContainer);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValContainerInit is failed with: %d", (int)result);
            break;
        }

        if (type == tlsSecurityTypePsk) {
            result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_PSK, &items[0].length, &items[0].pData);
            if (result == KRO_RESULT_OK && items[0].length != VOB_TLS_PSK_LEN) result = KRO_RESULT_GEN_BAD_PARAM;
            if (result == KRO_RESULT_OK) {
                result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_PSK_ID, &items[1].length,
                                                           &items[1].pData);
            }
            // The identity goes into the handshake flight: its length is bounded.
            if (result == KRO_RESULT_OK && items[1].length > VOB_TLS_PSK_IDENTITY_MAX) result = KRO_RESULT_GEN_BAD_PARAM;
            if (result != KRO_RESULT_OK) {
                ORBIN_LOG_WARNING("Failed to get VOB_STORAGE_PSK_ID with return value %d.", (int)result);
                break;
            }
        } else if (type == tlsSecurityTypeEcc) {
            u32 length = 0;
            u8* pParams = nullptr;
            result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_ECC_PARAMS, &length, &pParams);
            if (result == KRO_RESULT_OK && length != VOB_TLS_ECC_PARAMS_LEN) result = KRO_RESULT_GEN_BAD_PARAM;
            if (result == KRO_RESULT_OK) {
                palMemCpy(eccParams, pParams, VOB_TLS_ECC_PARAMS_LEN);
                haveEccParams = true;
                result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_SENSOR_CERT, &items[0].length,
                                                           &items[0].pData);
            }
            if (result == KRO_RESULT_OK) {
                result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_HOST_CERT, &items[1].length,
                                                           &items[1].pData);
            }
            if (result == KRO_RESULT_OK) {
                result = palTagValGetByteDataPropertyByRef(hContainer, VOB_STORAGE_HOST_PRIV_KEY, &items[2].length,
                                                           &items[2].pData);
            }
            if (result != KRO_RESULT_OK) {
                ORBIN_LOG_WARNING("palTagValGetByteDataPropertyByRef failed with return value %d", (int)result);
                break;
            }
        } else {
            ORBIN_LOG_ERROR(" Only tlsSecurityTypeEcc and tlsSecurityTypePsk are supported in Orbin family sensors.");
            result = KRO_RESULT_GEN_BAD_PARAM;
            break;
        }

        // The client checks every item's size (certificates, key, PSK) before copying.
        result = vobTlsInit(&hTls, 0, type, haveEccParams ? eccParams : nullptr, ssKey, &items[0], &items[1],
                            &items[2]);
        if (result != KRO_RESULT_OK || hTls == nullptr) {
            ORBIN_LOG_WARNING("vobTlsInit failed with return value %d.", (int)result);
            hTls = nullptr;
        }
    } while (false);

    // The items point into the container's own copies: wipe them before it goes.
    for (BlobData& item : items) {
        if (item.pData != nullptr) palMemWipe(item.pData, item.length);
    }
    palMemWipe(eccParams, sizeof(eccParams));
    palTagValContainerUninit(hContainer);
    ORBIN_TRACE_EXIT();
    return hTls;
}

u32 orbinTlsEstablishSession(OrbinSensorContext* hSensor) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    BlobData output = {0, nullptr};
    BlobData input = {0, nullptr};

    do {
        if (hSensor == nullptr) {
            ORBIN_LOG_ERROR("hSensor is NULL");
            result = KRO_RESULT_GEN_NULL_POINTER;
            break;
        }
        hSensor->justPaired = 0;  // this attempt is the one a pairing waits for
        if (!orbinTlsChannelRequired(hSensor->deviceInfo.provisioningState)) {
            ORBIN_LOG_WARNING("Sensor is not provisioned. Unable to establish TLS");
            if (hSensor->pairingData.pData != nullptr) {
                // The host paired with this sensor: a state without a channel is not
                // believed. Protected commands stay refused until the host unpairs.
                ORBIN_LOG_WARNING("Sensor claims provisioning state %d, but the host holds pairing data for it: "
                                  "commands that need the secure channel are refused until it is unpaired",
                                  (int)hSensor->deviceInfo.provisioningState);
            }
            ORBIN_TRACE_EXIT();
            return KRO_RESULT_OK;
        }
        if (!orbinSecurityIsPairingDataPresent(hSensor)) {
            ORBIN_LOG_WARNING("Host doesn't have pairing data. Need to perform pairing");
            result = KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
            break;
        }

        u32 hostInSession = 0;
        u32 sensorInSession = 0;
        result = orbinTlsHostSessionStatusGet(hSensor, &hostInSession);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_VERBOSE("TLS Host session failed %d", (int)result);
            break;
        }
        result = orbinTlsSensorSessionStatusGet(hSensor, &sensorInSession);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_VERBOSE("TLS Sensor session failed %d", (int)result);
            break;
        }
        if (hostInSession && sensorInSession) {
            ORBIN_LOG_VERBOSE("Both sides in secure session. No need to establish it again.");
            ORBIN_TRACE_EXIT();
            return KRO_RESULT_OK;
        }
        if (hostInSession) {
            ORBIN_LOG_VERBOSE("Host in secure session, but sensor is not. Close TLS on host and establish again.");
            result = orbinTlsSuspendSession(hSensor, 0);
            if (result != KRO_RESULT_OK) {
                ORBIN_LOG_WARNING("orbinTlsSuspendSession failed with return value %d.", (int)result);
                break;
            }
        } else if (sensorInSession) {
            ORBIN_LOG_WARNING("Sensor is in secure session but host is not. Need to reset the sensor.");
            hSensor->resetDone = 0;
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
            break;
        } else {
            ORBIN_LOG_WARNING("Both sensor and host are not in secure session");
        }

        const u32 type = _orbinTlsSecurityType(hSensor);
        if (hSensor->hTls == nullptr) {
            hSensor->hTls = orbinTlsInitCtx(hSensor, type);
            if (hSensor->hTls == nullptr) {
                ORBIN_LOG_WARNING("orbinTlsInitCtx failed.");
                result = KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
                break;
            }
        }

        u32 done = 0;
        while (done == 0 && result == KRO_RESULT_OK) {
            result = vobTlsEstablish(hSensor->hTls, &output, &input, &done);
            if (input.pData != nullptr) PAL_MEM_FREE(input.pData);
            input.pData = nullptr;
            if (result != KRO_RESULT_OK) break;
            if (output.pData != nullptr) {
                result = _orbinTlsFlightExchange(hSensor, &output, &input);
                vobTlsBufferFree(&output.pData);
                output.length = 0;
            }
            palSleep(0);
        }
        // Only an established session counts: a loop that ended otherwise is a failure.
        if (result == KRO_RESULT_OK && !vobTlsIsInSecureSession(hSensor->hTls)) {
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        if (result == KRO_RESULT_OK) hSensor->tlsSessionLost = 0;
    } while (false);

    if (result != KRO_RESULT_OK) {
        if (result == KRO_RESULT_SENSOR_MALFUNCTIONED) {
            ORBIN_LOG_WARNING("vobTlsEstablish failed, indicate device as malfunction.");
        } else {
            ORBIN_LOG_WARNING("orbinTlsEstablishSession failed  with return value %d.", (int)result);
            result = KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
        }
        if (hSensor != nullptr) orbinTlsSessionClose(hSensor, 0);
    }
    if (input.pData != nullptr) PAL_MEM_FREE(input.pData);
    if (output.pData != nullptr) vobTlsBufferFree(&output.pData);
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinTlsWrap(OrbinSensorContext* hSensor, BlobData* pRecord, BlobData* pReply) {
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor->hTls == nullptr) {
        if (_orbinTlsClearRefused(hSensor)) {
            ORBIN_LOG_WARNING("TLS session was lost; command refused until the session is established again.");
            return KRO_RESULT_SENSOR_MALFUNCTIONED;
        }
        ORBIN_LOG_WARNING("TLS context is not initialized.");
        return KRO_RESULT_OK;
    }
    return vobTlsWrap(hSensor->hTls, pRecord, pReply);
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
    u32 result = vobTlsUnwrap(hSensor->hTls, pData);
    if (result != KRO_RESULT_OK) {
        // The session's state is unknown now (sequence numbers, a forged record, an
        // alert): it ends here, and nothing goes out in clear in its place.
        _orbinTlsContextDrop(hSensor);
        hSensor->tlsSessionLost = 1;
    }
    return result;
}

u32 orbinTlsClearSendCheck(OrbinSensorContext* hSensor, const BlobData* pFrame) {
    const u8 state = hSensor->deviceInfo.provisioningState;
    const bool paired = hSensor->pairingData.pData != nullptr;
    if (!orbinTlsChannelRequired(state) && !paired) return KRO_RESULT_OK;
    if (_orbinTlsRunsWithoutSession(hSensor, pFrame->pData, pFrame->length)) return KRO_RESULT_OK;
    ORBIN_LOG_WARNING("Command %d refused: no secure session (provisioning state %d, pairing data %s), and it is "
                      "not sent in clear",
                      pFrame->length != 0 ? (int)pFrame->pData[0] : -1, (int)state, paired ? "present" : "absent");
    if (hSensor->deviceAway != 0) {
        // The session went with a reset the device never answered: it is not there.
        ORBIN_LOG_WARNING("The sensor has not come back from its reset.");
        return KRO_RESULT_SENSOR_UNAVAILABLE;
    }
    return KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER;
}

u32 orbinTlsFrameIsCloseNotify(const OrbinSensorContext* hSensor, const BlobData* pFrame) {
    return _orbinTlsIsCloseNotify(hSensor, pFrame->pData, pFrame->length) ? 1 : 0;
}

u32 orbinTlsSessionDueAfterPairing(const OrbinSensorContext* hSensor) {
    return hSensor->justPaired != 0 && hSensor->hTls == nullptr && hSensor->tlsSessionLost == 0 &&
                   hSensor->pairingData.pData != nullptr &&
                   orbinTlsChannelRequired(hSensor->deviceInfo.provisioningState)
               ? 1
               : 0;
}

void orbinTlsRecordFree(BlobData* pRecord) {
    if (pRecord->pData != nullptr) vobTlsBufferFree(&pRecord->pData);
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

    u32 sensorInSession = 0;
    if (sendClose == 1 && hSensor->deviceInfo.provisioningState == ORBIN_PROVISIONING_PAIRABLE) {
        if (orbinTlsSensorSessionStatusGet(hSensor, &sensorInSession) != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinTlsSensorSessionStatusGet failed with return value");
            sensorInSession = 0;
        }
    }
    if (sendClose == 1 && sensorInSession) {
        BlobData alert = {0, nullptr};
        BlobData reply = {0, nullptr};
        if (vobTlsAlertNotify(hSensor->hTls, &alert, &reply) == KRO_RESULT_OK && alert.pData != nullptr) {
            // The answer is checked by the unwrap; an answer that fails it drops the
            // context there (the field is cleared), which the release below respects.
            orbinSendAnyCommand(hSensor, &alert, &reply);
        }
        if (alert.pData != nullptr) vobTlsBufferFree(&alert.pData);
        orbinBlobFree(&reply);
    }

    // The caller ends the session on purpose: what follows may travel in clear.
    hSensor->tlsSessionLost = 0;
    return _orbinTlsContextDrop(hSensor);
}

u32 orbinTlsSuspendSession(OrbinSensorContext* hSensor, u32 sendClose) {
    ORBIN_TRACE_ENTER();
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle.");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    orbinTlsSessionClose(hSensor, 0);
    ORBIN_TRACE_EXIT();
    return KRO_RESULT_OK;
}

void orbinTlsSensorReset(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) return;
    if (hSensor->hTls != nullptr) orbinTlsSuspendSession(hSensor, 0);
    hSensor->tlsSessionLost = 0;
}

u32 orbinTlsDataGet(OrbinSensorContext* hSensor, BlobData* pData) {
    ORBIN_TRACE_ENTER();
    u32 result;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hSensor->hTls == nullptr) {
        ORBIN_LOG_STATUS("TLS context is not initialized.");
        result = KRO_RESULT_GEN_INVALID;
    } else {
        result = vobTlsDataGet(hSensor->hTls, pData);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinTlsDataRestore(OrbinSensorContext* hSensor, BlobData* pData) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pData == nullptr || pData->pData == nullptr || pData->length != VOB_TLS_SESSION_DATA_LEN) {
        // The security type is read from the blob: only a blob of the session data's
        // size is read at all.
        ORBIN_LOG_WARNING("Invalid TLS Data is received.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hSensor->hTls == nullptr) {
        ORBIN_LOG_STATUS("TLS context is not initialized.");
    } else {
        const u32 type = kro::loadLe32(pData->pData + 2);
        TLSClntCtx* hNew = orbinTlsInitCtx(hSensor, type);
        if (hNew == nullptr) {
            ORBIN_LOG_WARNING("orbinTlsInitCtx failed.");
            result = KRO_RESULT_GEN_BAD_PARAM;
        } else {
            // The replaced context is closed (with close-notify while the sensor is in
            // its session), so the next establishment resumes the restored session.
            orbinTlsSessionClose(hSensor, 1);
            hSensor->hTls = hNew;
            result = vobTlsDataSet(hNew, pData);
        }
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinTlsIsCloseAlertSent(OrbinSensorContext* hSensor) {
    ORBIN_TRACE_ENTER();
    u32 sent = 0;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle.");
    } else if (hSensor->hTls == nullptr) {
        ORBIN_LOG_STATUS("TLS context is not initialized.");
    } else {
        sent = vobTlsIsCloseAlertSent(hSensor->hTls);
    }
    ORBIN_TRACE_EXIT();
    return sent;
}

u32 orbinTlsGetSessionKeyLength(OrbinSensorContext* hSensor, u8* pLength) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid device handle.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pLength == nullptr) {
        ORBIN_LOG_WARNING("Invalid pointer received.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hSensor->hTls == nullptr) {
        ORBIN_LOG_STATUS("TLS context is not initialized.");
    } else {
        *pLength = static_cast<u8>(vobTlsGetSessionKeyLength(hSensor->hTls));
    }
    ORBIN_TRACE_EXIT();
    return result;
}
