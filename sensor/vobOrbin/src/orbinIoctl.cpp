// The module's general doors: scalar parameters, parameter blobs, the sensor test
// slot and the io-control dispatch (with the playback container of io-control 101).
#include "orbinSensor.h"
#include "palTagVal.h"

namespace {

// Scalar parameter ids 0 to 2 pass the range check. Any id of 3 or more is refused as a bad
// parameter before dispatch, and within range only the log level is served.
#define ORBIN_PARAM_ID_LIMIT 3u
// Blob parameter ids 0 to 12 pass the range check in both blob accessors. An in-range id without
// its own branch gets KRO_RESULT_GEN_NOT_IMPLEMENTED, not a bad-parameter result.
#define ORBIN_PARAM_BLOB_ID_LIMIT 13u
// Request-pipe time-out that _orbinIoctlPipeTimeoutsSetGet applies whatever reply time-out the
// caller asks for.
#define ORBIN_REQUEST_PIPE_TIMEOUT_MS 2000u
// Three little-endian u32 values at offsets 0, 4 and 8: the two config-version words, then the
// product id.
#define ORBIN_PLAYBACK_SENSOR_CFG_SIZE 12u

// Tags of the playback container. Tags 3 to 5 are never written here.
enum {
    ePlaybackTagSensorCfg = 1,
    ePlaybackTagFrameDim = 2,
    ePlaybackTagIplIota = 6,
};

// Buffer rule of the blob getters: an empty blob gets a new buffer of `size` bytes for
// the caller; a blob with data and room for `size` bytes is used as it is.
u32 _orbinBlobOut(BlobData* pData, u32 size) {
    // A blob counts as empty only when both its length is zero and its pointer is null. A blob
    // with just one of the two falls to the next check and, unless size is 0, is refused.
    if (pData->length == 0 && pData->pData == nullptr) {
        // The caller owns this new buffer from here on.
        pData->pData = static_cast<u8*>(PAL_MEM_ALLOC(size));
        if (pData->pData == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    } else if (pData->pData == nullptr || pData->length < size) {
        ORBIN_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The length becomes exactly `size` on both paths, so a larger caller buffer reports only the
    // bytes that will be written.
    pData->length = size;
    return KRO_RESULT_OK;
}

// Image dimension: the frame dimension's nine values in the order d0, d2, d1, d3, d4,
// d6, d5, d7, d8.
u32 _orbinImageDimensionGet(OrbinSensorContext* hSensor, BlobData* pData) {
    // The blob must take the whole dimension record. Nothing is written unless the buffer rule
    // succeeds.
    u32 result = _orbinBlobOut(pData, ORBIN_IMAGE_DIMENSION_SIZE);
    if (result != KRO_RESULT_OK) return result;
    // Positions 1 and 2 swap, and so do 5 and 6. For example, output word 1 is value[2] and output
    // word 2 is value[1], while words 0, 3, 4, 7 and 8 keep their places.
    static const u8 kOrder[9] = {0, 2, 1, 3, 4, 6, 5, 7, 8};
    // Each value goes out as a little-endian u16 at byte offset 2*i, so the nine values fill bytes
    // 0 to 17 of the buffer.
    for (u32 i = 0; i < 9; ++i) kro::storeLe16(pData->pData + 2 * i, hSensor->frameDimension.value[kOrder[i]]);
    return KRO_RESULT_OK;
}

// Keeps a copy of the blob in *pStore, replacing what was there.
u32 _orbinBlobKeep(BlobData* pStore, const BlobData* pData, bool wipe) {
    // The copy is made before the old blob is freed, so a failed allocation leaves *pStore exactly
    // as it was.
    u8* copy = static_cast<u8*>(PAL_MEM_ALLOC(pData->length));
    if (copy == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(copy, pData->pData, pData->length);
    // `wipe` is passed straight to orbinBlobFree. Pairing data is replaced with wipe set, the
    // secure bio nonce without it.
    orbinBlobFree(pStore, wipe);
    pStore->pData = copy;
    pStore->length = pData->length;
    return KRO_RESULT_OK;
}

// New pairing data replaces any earlier copy, and the old bytes are released with wipe set.
u32 _orbinPairingDataSet(OrbinSensorContext* hSensor, const BlobData* pData) {
    return _orbinBlobKeep(&hSensor->pairingData, pData, true);
}

// The input blob of an io-control holds at least `size` bytes.
bool _orbinIoctlInputHolds(const BlobData* pIn, u32 size) {
    // A null blob, a null data pointer or too short a length all count as not holding the input.
    return pIn != nullptr && pIn->pData != nullptr && pIn->length >= size;
}

// Gives the length for log messages and forwarded length arguments, so a missing input reads as
// zero.
u32 _orbinIoctlInLength(const BlobData* pIn) { return pIn == nullptr ? 0 : pIn->length; }

u32 _orbinIoctlIotaRead(OrbinSensorContext* hSensor, BlobData* pIn, BlobData* pOut) {
    // The input must hold at least a little-endian u16, the IOTA type to read.
    if (!_orbinIoctlInputHolds(pIn, 2)) {
        ORBIN_LOG_ERROR("VOB_IOCTL_CODE_IOTA_READ failed. Invalid inData.length: %u", _orbinIoctlInLength(pIn));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The caller's output blob is handed over as it is. The trailing 0 matches the value the
    // module's other IOTA reads pass.
    u32 result = orbinCmdIotaRead(hSensor, pOut, kro::loadLe16(pIn->pData), 0);
    if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("VOB_IOCTL_CODE_IOTA_READ failed. Result= %d", (int)result);
    return result;
}

u32 _orbinIoctlPipeTimeoutGet(OrbinSensorContext* hSensor, BlobData* pIn, BlobData* pOut) {
    // The caller must supply at least four bytes. The whole buffer goes to the protocol layer, and
    // on success the reported length is cut to four.
    if (pOut->pData == nullptr || pOut->length < 4) {
        ORBIN_LOG_ERROR("VOB_IOCTL_CODE_GET_PIPE_TIMEOUT failed. Invalid outData.length: %u", pOut->length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // A missing input is forwarded as a null pointer with length zero.
    u32 result = orbinProtoIoControl(hSensor, ORBIN_PROTO_GET_PIPE_TIMEOUT, pIn ? pIn->pData : nullptr,
                                     _orbinIoctlInLength(pIn), pOut->pData, pOut->length, nullptr);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("kirwenProtoIoControl failed to get pipe timeout: %d.", (int)result);
    } else {
        pOut->length = 4;
    }
    return result;
}

u32 _orbinIoctlPipeTimeoutSet(OrbinSensorContext* hSensor, BlobData* pIn, BlobData* pOut) {
    // Input and output go unchanged to the protocol layer. This handler checks no sizes and sets
    // no output length.
    u32 result = orbinProtoIoControl(hSensor, ORBIN_PROTO_SET_PIPE_TIMEOUT, pIn ? pIn->pData : nullptr,
                                     _orbinIoctlInLength(pIn), pOut->pData, pOut->length, nullptr);
    if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("kirwenProtoIoControl failed to set pipe timeout: %d.", (int)result);
    return result;
}

u32 _orbinIoctlIsInBootLoader(OrbinSensorContext* hSensor, BlobData* pOut) {
    // The answer needs a four-byte buffer from the caller; none is allocated here.
    if (pOut->pData == nullptr || pOut->length < 4) {
        ORBIN_LOG_WARNING("Output data pointer is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Writes 1 or 0 as a little-endian u32, so the caller always reads a four-byte flag.
    kro::storeLe32(pOut->pData, orbinIsBootLoader(hSensor) ? 1u : 0u);
    pOut->length = 4;
    return KRO_RESULT_OK;
}

u32 _orbinIoctlLedConfigure(OrbinSensorContext* hSensor, BlobData* pIn) {
    // The input must carry a whole LED configuration record of ORBIN_LED_CONFIG_SIZE bytes. Only
    // its pointer is passed on.
    if (!_orbinIoctlInputHolds(pIn, ORBIN_LED_CONFIG_SIZE)) {
        ORBIN_LOG_ERROR("VOB_IOCTL_CODE_LED_CONFIGURE failed. Invalid inData.length: %u", _orbinIoctlInLength(pIn));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return orbinCmdLedConfig(hSensor, pIn->pData);
}

// Reply pipe := the input, request pipe := 2000 ms; the old reply-pipe time-out is
// written out (0 when reading or changing a time-out failed).
u32 _orbinIoctlPipeTimeoutsSetGet(OrbinSensorContext* hSensor, BlobData* pIn, BlobData* pOut) {
    // Both the four-byte requested time-out and a four-byte output buffer are checked before
    // anything is sent to the sensor.
    if (!_orbinIoctlInputHolds(pIn, 4) || pOut->pData == nullptr || pOut->length < 4) {
        ORBIN_LOG_WARNING(" VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT: Invalid pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 oldReply = 0;
    // The fixed request time-out comes first, then the reply time-out read from the input. Of the
    // old values, only the reply one is collected.
    u32 result = _orbinSetPipeTimeouts(hSensor, ORBIN_REQUEST_PIPE_TIMEOUT_MS, kro::loadLe32(pIn->pData), nullptr,
                                       &oldReply);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("_orbinSetPipeTimeouts failed. Result = %d", (int)result);
        // Forcing 0 keeps a value left by a failed call out of the output.
        oldReply = 0;
    }
    // The output is written even on failure, so the caller always gets four bytes alongside the
    // returned result.
    kro::storeLe32(pOut->pData, oldReply);
    pOut->length = 4;
    return result;
}

u32 _orbinIoctlPartitionFormat(OrbinSensorContext* hSensor, BlobData* pIn) {
    // Only the first input byte is used, as the single byte argument of orbinCmdPartitionFormat.
    if (!_orbinIoctlInputHolds(pIn, 1)) {
        ORBIN_LOG_ERROR("VOB_IOCTL_CODE_PARTITION_FORMAT failed. Invalid inData.length: %u", _orbinIoctlInLength(pIn));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return orbinCmdPartitionFormat(hSensor, pIn->pData[0]);
}

// Playback container: tag 1 the sensor configuration record, tag 2 the image
// dimension, tag 6 the IPL IOTA when the device info holds one.
u32 _orbinPlaybackDataGet(OrbinSensorContext* hSensor, BlobData* pOut) {
    // Built on the stack from the cached device info, so this step cannot fail.
    u8 sensorCfg[ORBIN_PLAYBACK_SENSOR_CFG_SIZE];
    kro::storeLe32(sensorCfg, hSensor->deviceInfo.configVersion[0]);
    kro::storeLe32(sensorCfg + 4, hSensor->deviceInfo.configVersion[1]);
    kro::storeLe32(sensorCfg + 8, hSensor->deviceInfo.productId);
    BlobData dimension = {0, nullptr};
    // The dimension blob starts empty, so the getter allocates it under the buffer rule. Every
    // later path frees it.
    u32 result = orbinGetParameterBlob(hSensor, VOB_PARAM_BLOB_IMAGE_DIMENSION, &dimension);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("Get image dimension is failed with: %d", (int)result);
        orbinBlobFree(&dimension);
        return result;
    }

    // Each container step runs only while result is still OK. The first failure skips the
    // remaining steps but still reaches the shared cleanup at the end.
    PalTagValContainer* hContainer = nullptr;
    result = palTagValContainerInit(&hContainer);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palTagValContainerInit is failed with: %d", (int)result);
    }
    if (result == KRO_RESULT_OK) {
        // Every property is set with the same value 1 for its third argument.
        result = palTagValSetBlobDataProperty(hContainer, ePlaybackTagSensorCfg, 1, sizeof(sensorCfg), sensorCfg);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValSetBlobDataProperty is failed to set ePlaybackTagSensorCfg data: %d",
                              (int)result);
        }
    }
    if (result == KRO_RESULT_OK) {
        result = palTagValSetBlobDataProperty(hContainer, ePlaybackTagFrameDim, 1, dimension.length, dimension.pData);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValSetBlobDataProperty is failed to set ePlaybackTagFrameDim data: %d",
                              (int)result);
        }
    }
    const BlobData& ipl = hSensor->deviceInfo.iplIota;
    // When the device info holds no IPL IOTA (null or empty), tag 6 is left out rather than
    // failing the call.
    if (result == KRO_RESULT_OK && ipl.pData != nullptr && ipl.length != 0) {
        result = palTagValSetBlobDataProperty(hContainer, ePlaybackTagIplIota, 1, ipl.length, ipl.pData);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("palTagValSetBlobDataProperty is failed to set ePlaybackTagIplIota data: %d",
                              (int)result);
        }
    }
    if (result == KRO_RESULT_OK) {
        u32 size = 0;
        // Two calls: a null buffer asks only for the serialized size, then a second call fills a
        // buffer of that size.
        result = palTagValGetContainerDataAsBlob(hContainer, &size, nullptr);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Get data as blob failed with: %d", (int)result);
        } else if (size != 0) {
            u8* buffer = static_cast<u8*>(PAL_MEM_ALLOC(size));
            if (buffer == nullptr) {
                ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
                result = KRO_RESULT_SYS_OUT_OF_MEMORY;
            } else {
                result = palTagValGetContainerDataAsBlob(hContainer, &size, buffer);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_WARNING("Get data as blob failed with: %d", (int)result);
                    // When the second call fails, its buffer is released here and pOut is left as
                    // it was.
                    PAL_MEM_FREE(buffer);
                } else {
                    // The caller owns the serialized container from here on.
                    pOut->pData = buffer;
                    pOut->length = size;
                }
            }
        } else {
            // An empty container gives a zero-length output without any allocation.
            pOut->length = 0;
        }
    }
    // Reached on every path after the dimension read, so the container and the dimension copy
    // never outlive the call.
    palTagValContainerUninit(hContainer);
    orbinBlobFree(&dimension);
    return result;
}

}  // namespace

// Of the in-range ids, only the log level is answered. It reads 0 while no log context exists.
u32 orbinGetParameter(OrbinSensorContext* hSensor, u32 id, u32* pValue) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr || pValue == nullptr) {
        ORBIN_LOG_WARNING("Invalid pointer");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id >= ORBIN_PARAM_ID_LIMIT) {
        ORBIN_LOG_WARNING("Invalid param ID: %d", (int)id);
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id == VOB_PARAM_LOG_LEVEL) {
        *pValue = g_orbinLogCtx != nullptr ? palDebugLogGetLevel(g_orbinLogCtx) : 0;
    } else {
        ORBIN_LOG_ERROR("Not implemented ID: %d", (int)id);
        result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Only the log level can be set. With no log context the call still succeeds and the value is
// dropped.
u32 orbinSetParameter(OrbinSensorContext* hSensor, u32 id, u32 value) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid pointer");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id >= ORBIN_PARAM_ID_LIMIT) {
        ORBIN_LOG_WARNING("Invalid param ID: %d", (int)id);
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id == VOB_PARAM_LOG_LEVEL) {
        if (g_orbinLogCtx != nullptr) palDebugLogSetLevel(g_orbinLogCtx, value);
    } else {
        ORBIN_LOG_ERROR("Not implemented ID: %d", (int)id);
        result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Fills pData under the buffer rule of _orbinBlobOut for the image dimension and the nonce. The
// update context follows its own getter.
u32 orbinGetParameterBlob(OrbinSensorContext* hSensor, u32 id, BlobData* pData) {
    ORBIN_TRACE_ENTER();
    u32 result;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid sensor handle.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pData == nullptr) {
        ORBIN_LOG_WARNING("Invalid pParamData");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id >= ORBIN_PARAM_BLOB_ID_LIMIT) {
        ORBIN_LOG_WARNING("Invalid param ID: %d", (int)id);
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id == VOB_PARAM_BLOB_IMAGE_DIMENSION) {
        result = _orbinImageDimensionGet(hSensor, pData);
    } else if (id == VOB_PARAM_BLOB_SECURE_BIO_NONCE) {
        BlobData& nonce = hSensor->secureBioNonce;
        // With no nonce stored, the output is cleared and OK is returned, so the caller must test
        // for a null pointer, not an error.
        if (nonce.pData == nullptr) {
            pData->length = 0;
            pData->pData = nullptr;
            result = KRO_RESULT_OK;
        } else {
            // The caller's blob must be empty or hold at least the nonce's length.
            result = _orbinBlobOut(pData, nonce.length);
            if (result == KRO_RESULT_OK) {
                palMemCpy(pData->pData, nonce.pData, nonce.length);
                // After a successful copy the stored nonce is freed. A second read then returns
                // the empty result until the nonce is set again.
                orbinBlobFree(&nonce);  // handed out once
            }
        }
    } else if (id == VOB_PARAM_BLOB_UPDATE_CONTEXT) {
        result = _orbinUpdateCtxGet(hSensor, pData);
    } else {
        ORBIN_LOG_STATUS("Not implemented ID: %d", (int)id);
        result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Every blob write needs non-null data of non-zero length. This is checked before the id range, so
// an empty blob with a bad id reports invalid data.
u32 orbinSetParameterBlob(OrbinSensorContext* hSensor, u32 id, BlobData* pData) {
    ORBIN_TRACE_ENTER();
    u32 result;
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Invalid sensor handle.");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pData == nullptr || pData->pData == nullptr || pData->length == 0) {
        ORBIN_LOG_WARNING("Invalid paramData");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id >= ORBIN_PARAM_BLOB_ID_LIMIT) {
        ORBIN_LOG_WARNING("Invalid param ID: %d", (int)id);
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (id == VOB_PARAM_BLOB_PAIRING_DATA) {
        result = _orbinPairingDataSet(hSensor, pData);
    } else if (id == VOB_PARAM_BLOB_SECURE_BIO_NONCE) {
        // Keeps a fresh copy of the nonce. The previous one is freed without wipe.
        result = _orbinBlobKeep(&hSensor->secureBioNonce, pData, false);
    } else if (id == VOB_PARAM_BLOB_UPDATE_CONTEXT) {
        result = _orbinUpdateCtxRestore(hSensor, pData);
    } else {
        ORBIN_LOG_ERROR("Not implemented ID: %d", (int)id);
        result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Takes no arguments into account and reports the operation as not implemented.
u32 orbinSensorTest(OrbinSensorContext* hSensor, void* pArg1, void* pArg2, void* pArg3) {
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// Codes of 100 and above go to _orbinIoctlExt; lower codes go through the switch. Unknown codes in
// either range return not implemented.
u32 orbinIoctl(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut) {
    ORBIN_LOG_STATUS("orbinIoctl opCode: (%d)", (int)op);
    if (hSensor == nullptr || pOut == nullptr || pAction == nullptr) {
        ORBIN_LOG_WARNING("Invalid pointer");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The action is reset to done before dispatch. Every path past the null check reports no
    // follow-up action unless a handler sets one.
    pAction->action = ACTION_DONE;
    pAction->value = 0;
    if (op >= 100) {
        // The extension takes its own copy of the input (none is an empty one).
        BlobData in = pIn != nullptr ? *pIn : BlobData{0, nullptr};
        return _orbinIoctlExt(hSensor, pAction, op, in, pOut);
    }

    u32 result;
    switch (op) {
        // Codes 1 and 2 give the same result as an unknown code, but without the warning.
        case 1:
        case 2:
            result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
            break;
        case VOB_IOCTL_CODE_SEND_ANY_COMMAND:
            result = orbinSendAnyCommand(hSensor, pIn, pOut);
            if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("orbinSendAnyCommand failed. Result = %d", (int)result);
            break;
        case VOB_IOCTL_CODE_BL_ENTER:
            result = _orbinBootLoaderModeEnter(hSensor);
            if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("_orbinBootLoaderModeEnter failed. Result = %d", (int)result);
            break;
        case VOB_IOCTL_CODE_BL_EXIT:
            result = _orbinBootLoaderModeExit(hSensor);
            if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("_orbinBootLoaderModeExit failed. Result = %d", (int)result);
            break;
        case VOB_IOCTL_CODE_BL_PATCH_LOAD:
            result = _orbinBootLoaderPatchLoad(hSensor, pIn);
            if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("VOB_IOCTL_CODE_BL_PATCH_LOAD failed. Result = %d", (int)result);
            break;
        case VOB_IOCTL_CODE_IOTA_READ:
            result = _orbinIoctlIotaRead(hSensor, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_PAIR:
            result = orbinSecurityDoPair(hSensor, pAction, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_UNPAIR:
            result = orbinSecurityDoUnPair(hSensor, pAction, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_GET_PIPE_TIMEOUT:
            result = _orbinIoctlPipeTimeoutGet(hSensor, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_SET_PIPE_TIMEOUT:
            result = _orbinIoctlPipeTimeoutSet(hSensor, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_IS_IN_BOOT_LOADER:
            result = _orbinIoctlIsInBootLoader(hSensor, pOut);
            break;
        case VOB_IOCTL_CODE_LED_CONFIGURE:
            result = _orbinIoctlLedConfigure(hSensor, pIn);
            break;
        case VOB_IOCTL_CODE_SECURE_BIO_CONNECT:
            result = orbinSecureBioConnect(hSensor, pAction, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_SET_GET_PIPETIME_OUT:
            result = _orbinIoctlPipeTimeoutsSetGet(hSensor, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_FW_OPINFO_GET:
            result = orbinCmdOpInfoGet(hSensor, pIn, pOut);
            break;
        case VOB_IOCTL_CODE_PARTITION_FORMAT:
            result = _orbinIoctlPartitionFormat(hSensor, pIn);
            break;
        case VOB_IOCTL_CODE_CLEAR_RESET_CONTEXT:
            result = orbinClearResetContext(hSensor);
            if (result != KRO_RESULT_OK) ORBIN_LOG_ERROR("orbinClearResetContext failed. Result = %d", (int)result);
            break;
        // Codes below 100 with no case of their own end here.
        default:
            ORBIN_LOG_WARNING("Invalid opCode");
            result = KRO_RESULT_GEN_NOT_IMPLEMENTED;
            break;
    }
    return result;
}

// Only the playback-data code is served, and it does not use the input copy.
u32 _orbinIoctlExt(OrbinSensorContext* hSensor, ActionInfo* pAction, u32 op, BlobData in, BlobData* pOut) {
    if (op == VOB_IOCTL_CODE_PLAYBACK_DATA_GET) return _orbinPlaybackDataGet(hSensor, pOut);
    ORBIN_LOG_WARNING("_orbinIoctlExt: Invalid opCode");
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}
