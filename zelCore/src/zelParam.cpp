// Engine parameters: scalar parameters (none served), blob parameters routed by id
// range to the engine's latency records, the sensor module's parameter blobs (the
// calibration blob through the secure wrap) and the matcher module's parameter blobs.
#include "palCrypto.h"
#include "zelCorePriv.h"

// Sensor module parameter blobs reached through engine parameters.
#define ZEL_SENSOR_BLOB_CAPTURE_TIMINGS 4u
// Used in this file only by the wrapped get and set of the calibration blob, so the sensor's plain
// calibration passes through palSecureWrap on the way out and palSecureUnwrap on the way in.
#define ZEL_SENSOR_BLOB_CALIBRATION 6u
// Reached under ZEL_PARAM_ID_SENSOR_BLOB_10 for both get and set, and handed to the sensor module
// as is, with no wrap.
#define ZEL_SENSOR_BLOB_10 10u
// Capacity of the stack buffer for the capture-timings blob. All of it is copied into the record's
// sensorTimings, so a shorter blob leaves zeros at the end and a longer one fails that read as too
// small.
#define ZEL_SENSOR_TIMINGS_SIZE 20u

namespace {

// Shared entry check of both blob calls. A null handle is a bad parameter, while a handle with no
// remote device is a null-pointer error, so callers can tell the two cases apart.
u32 checkHandleAndRemote(const ZelDevice* hDevice) {
    if (hDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return KRO_RESULT_OK;
}

// Fills both outputs only when the remote device has a sensor handle and the module table for
// ZEL_MODULE_SELECTOR exists. On failure the outputs stay untouched, so callers must check the
// status before using them.
u32 _zelGetSensorIface(const ZelRemoteDevice* pRemote, OrbinSensorContext** phSensor,
                       const VobModuleInterface** ppIface) {
    const VobModuleDef* pDef = _zelVobGetModuleDef(ZEL_MODULE_SELECTOR);
    if (pRemote->hSensor == nullptr || pDef == nullptr) {
        ZEL_LOG_ERROR("hSensor is NULL!");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *phSensor = pRemote->hSensor;
    *ppIface = &pDef->iface;
    return KRO_RESULT_OK;
}

// The matcher module handle of the running enrolment, else of the authentication
// context.
MisModuleContext* matcherHandle(const ZelRemoteDevice* pRemote) {
    // The enrolment context wins only when its module handle is set. An enrolment context without
    // one falls through to the authentication context, whose handle may itself be null.
    if (pRemote->pEnrollCtx != nullptr && pRemote->pEnrollCtx->hModule != nullptr) return pRemote->pEnrollCtx->hModule;
    if (pRemote->pAuthSessionCtx != nullptr) return pRemote->pAuthSessionCtx->hModule;
    return nullptr;
}

// Same contract as the sensor lookup: both outputs are written only on success, and a missing
// matcher handle or a missing module table both give the null-pointer error.
u32 _zelGetMatcherIface(const ZelRemoteDevice* pRemote, MisModuleContext** phMatcher,
                        const VumModuleInterface** ppIface) {
    ZEL_TRACE();
    MisModuleContext* hMatcher = matcherHandle(pRemote);
    const VumModuleDef* pDef = _zelVumGetModuleDef(ZEL_MODULE_SELECTOR);
    if (hMatcher == nullptr || pDef == nullptr) {
        ZEL_LOG_ERROR("hMatcher is NULL!");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *phMatcher = hMatcher;
    *ppIface = &pDef->iface;
    return KRO_RESULT_OK;
}

// Copies a module blob into the caller's blob by the engine's size protocol: the
// caller's length always becomes the blob's; 116 when it had no room.
u32 copyOut(const BlobData* pValue, BlobData* pOut) {
    u32 status = KRO_RESULT_OK;
    // Example: a module blob of 32 bytes and a caller buffer of 16 give too-small, with the
    // caller's length set to 32. A caller buffer of 64 gets the 32 bytes and its length drops to
    // 32. A zero-length blob copies nothing but still succeeds when the caller gave a buffer.
    if (pOut->pData != nullptr && pOut->length >= pValue->length) {
        if (pValue->length != 0) palMemCpy(pOut->pData, pValue->pData, pValue->length);
    } else {
        status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    pOut->length = pValue->length;
    return status;
}

// Asks the sensor module for the blob in a module-owned buffer, then copies it out by the size
// protocol. The module buffer is given back whether or not the copy fit, so a too-small caller
// makes the module produce the blob again on its next call.
u32 _zelGetSensorParamBlob(const ZelRemoteDevice* pRemote, u32 blobId, BlobData* pOut) {
    ZEL_TRACE();
    OrbinSensorContext* hSensor = nullptr;
    const VobModuleInterface* pIface = nullptr;
    u32 status = _zelGetSensorIface(pRemote, &hSensor, &pIface);
    if (status != KRO_RESULT_OK) return status;
    BlobData value = {0, nullptr};
    status = pIface->pfnGetParameterBlob(hSensor, blobId, &value);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("getParameterBlob failed with %d.", (int)status);
    } else {
        status = copyOut(&value, pOut);
    }
    // Given back whenever the module left data in the blob, including after a failed get.
    if (value.pData != nullptr) pIface->pfnReleaseBlob(0, 0, &value);
    return status;
}

// Matcher counterpart of the sensor blob read, using the handle matcherHandle picks, so while an
// enrolment with a module runs the blob comes from that module.
u32 _zelGetMatcherParamBlob(const ZelRemoteDevice* pRemote, u32 blobId, BlobData* pOut) {
    ZEL_TRACE();
    MisModuleContext* hMatcher = nullptr;
    const VumModuleInterface* pIface = nullptr;
    u32 status = _zelGetMatcherIface(pRemote, &hMatcher, &pIface);
    if (status != KRO_RESULT_OK) return status;
    BlobData value = {0, nullptr};
    status = pIface->pfnGetParameterBlob(hMatcher, blobId, &value);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("getParameterBlob failed with %d.", (int)status);
    } else {
        status = copyOut(&value, pOut);
    }
    if (value.pData != nullptr) pIface->pfnReleaseBlob(nullptr, 0, &value);
    return status;
}

// Parameter 105 get: the sensor's calibration blob, wrapped for keeping.
u32 _zelGetWrappedSensorBlob(const ZelRemoteDevice* pRemote, BlobData* pOut) {
    ZEL_TRACE();
    OrbinSensorContext* hSensor = nullptr;
    const VobModuleInterface* pIface = nullptr;
    u32 status = _zelGetSensorIface(pRemote, &hSensor, &pIface);
    if (status != KRO_RESULT_OK) return status;
    BlobData raw = {0, nullptr};
    BlobData noKey = {0, nullptr};
    status = pIface->pfnGetParameterBlob(hSensor, ZEL_SENSOR_BLOB_CALIBRATION, &raw);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("getParameterBlob() failed with status : %d", (int)status);
    } else {
        // Two-step wrap. The first call, with an empty output, is a size query and is expected to
        // answer too-small with the wrapped length in size.length.
        BlobData size = {0, nullptr};
        status = palSecureWrap(&raw, &size, &noKey, nullptr, 0);
        ZEL_LOG_STATUS("inData.length = %d  outData.length =   %d", (int)raw.length, (int)size.length);
        // Only the too-small answer carries a usable size. With a large enough caller buffer the
        // raw blob is wrapped straight into it; otherwise the caller is told the wrapped length
        // and the too-small status passes back unchanged.
        if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
            if (pOut->pData != nullptr && pOut->length >= size.length) {
                status = palSecureWrap(&raw, pOut, &noKey, nullptr, 0);
                if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("palSecureWrap() failed with status : %d", (int)status);
            } else {
                pOut->length = size.length;
            }
        } else {
            ZEL_LOG_ERROR("palSecureWrap() failed with status : %d", (int)status);
            // A size query that succeeds with no output buffer is turned into a general error
            // rather than read as an empty result.
            if (status == KRO_RESULT_OK) status = KRO_RESULT_GEN_ERROR;
        }
    }
    // The plain calibration is wiped before the module gets its buffer back, on every path where
    // the module returned one.
    if (raw.pData != nullptr) {
        palMemWipe(raw.pData, raw.length);
        pIface->pfnReleaseBlob(0, 0, &raw);
    }
    return status;
}

// Parameter 105 set: unwrapped into a buffer of its own (the caller's stays as it
// was), handed to the sensor, then wiped.
u32 _zelSetWrappedSensorBlob(const ZelRemoteDevice* pRemote, const VobModuleInterface* pIface,
                             const BlobData* pIn) {
    ZEL_TRACE();
    BlobData noKey = {0, nullptr};
    // The plain buffer is sized to the wrapped input's length. That length is never zero here,
    // because zelSetParamBlob rejects empty blobs.
    BlobData plain = {pIn->length, static_cast<u8*>(PAL_MEM_ALLOC(pIn->length))};
    if (plain.pData == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // Pointer and capacity are kept apart from plain because palSecureUnwrap receives plain and
    // may change its fields. The wipe and free below must still cover the whole allocation.
    const u32 capacity = plain.length;
    u8* buffer = plain.pData;
    // Unwrap gets a copy of the caller's descriptor, so pIn keeps the pointer and length the
    // caller passed.
    BlobData in = *pIn;
    u32 status = palSecureUnwrap(&in, &plain, &noKey, nullptr);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("palSecureUnWrap() failed with status : %d", (int)status);
    } else {
        status = pIface->pfnSetParameterBlob(pRemote->hSensor, ZEL_SENSOR_BLOB_CALIBRATION, &plain);
        if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("setParameterBlob() failed with status : %d", (int)status);
    }
    // Runs on both the failed-unwrap and the set paths, so plain calibration never stays in freed
    // memory.
    palMemWipe(buffer, capacity);
    PAL_MEM_FREE(buffer);
    return status;
}

u32 _zelGetLatencyPrfCapture(const ZelRemoteDevice* pRemote, BlobData* pOut) {
    ZEL_TRACE();
    // Size protocol for a fixed-size record: a missing or short buffer learns the record size and
    // gets too-small before any sensor call is made.
    if (pOut->length < sizeof(ZelLatencyPrfCaptureData) || pOut->pData == nullptr) {
        pOut->length = sizeof(ZelLatencyPrfCaptureData);
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    u8 timings[ZEL_SENSOR_TIMINGS_SIZE];
    palMemSet(timings, 0, sizeof(timings));
    BlobData sensorBlob = {sizeof(timings), timings};
    // The timings go through the copy-out protocol into the local buffer. A sensor blob longer
    // than 20 bytes therefore fails this read as too small, updating sensorBlob's length rather
    // than pOut's.
    u32 status = _zelGetSensorParamBlob(pRemote, ZEL_SENSOR_BLOB_CAPTURE_TIMINGS, &sensorBlob);
    if (status != KRO_RESULT_OK) return status;
    ZelLatencyPrfCaptureData record;
    palMemSet(&record, 0, sizeof(record));
    // The capture duration is the difference of the device's two capture ticks, taken as they
    // stand. This call does not check that a capture has happened.
    record.captureMs = pRemote->captureDoneTick - pRemote->captureStartTick;
    palMemCpy(record.sensorTimings, timings, sizeof(timings));
    // A larger caller buffer has its length cut to the record size.
    pOut->length = sizeof(record);
    palMemCpy(pOut->pData, &record, sizeof(record));
    return KRO_RESULT_OK;
}

u32 _zelGetLatencyPrfAuth(const ZelRemoteDevice* pRemote, BlobData* pOut) {
    ZEL_TRACE();
    if (pOut->length < sizeof(ZelLatencyPrfAuthData) || pOut->pData == nullptr) {
        pOut->length = sizeof(ZelLatencyPrfAuthData);
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    ZelLatencyPrfAuthData record;
    // Zeroed first so that any part not filled below reads as zero.
    palMemSet(&record, 0, sizeof(record));
    // The capture part is filled in place through a blob pointing into record.capture, so the
    // capture getter's own size check decides whether it fits. A failure there ends the whole
    // read.
    BlobData capture = {sizeof(record.capture), reinterpret_cast<u8*>(&record.capture)};
    u32 status = _zelGetLatencyPrfCapture(pRemote, &capture);
    if (status != KRO_RESULT_OK) return status;
    const ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    // When the authentication context does not own its matcher module, the status record kept in
    // that context is copied. With no auth context, or one that owns the module, the record is
    // asked of the matcher module, which then needs a matcher handle.
    if (pAuth != nullptr && pAuth->ownsModule == 0) {
        palMemCpy(record.matcherStatus, pAuth->statusRecord, sizeof(record.matcherStatus));
    } else {
        BlobData matcherStatus = {sizeof(record.matcherStatus), reinterpret_cast<u8*>(record.matcherStatus)};
        status = _zelGetMatcherParamBlob(pRemote, VUM_PARAM_BLOB_STATUS_RECORD, &matcherStatus);
        if (status != KRO_RESULT_OK) return status;
    }
    // Authentication time spans from capture start to match end. The template fetch and match
    // times are taken as already stored on the device.
    record.authMs = pRemote->matchEndTick - pRemote->captureStartTick;
    record.templateFetchMs = pRemote->templateFetchMs;
    record.matchMs = pRemote->matchMs;
    palMemCpy(pOut->pData, &record, sizeof(record));
    return KRO_RESULT_OK;
}

}  // namespace

// Scalar get: the handle, the output pointer and the id are validated, then every valid id answers
// not-implemented and pValue is never written.
u32 zelGetParam(ZelDevice* hDevice, u32 id, u32* pValue) {
    ZEL_TRACE();
    if (hDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pValue == nullptr) {
        ZEL_LOG_ERROR("Invalid pParamVal!");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= ZEL_PARAM_ID_LIMIT) {
        ZEL_LOG_ERROR("Invalid ID: %d", (int)id);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// Scalar set: the same checks without an output pointer. Every id below ZEL_PARAM_ID_LIMIT answers
// not-implemented and nothing is stored.
u32 zelSetParam(ZelDevice* hDevice, u32 id, u32 value) {
    ZEL_TRACE();
    if (hDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= ZEL_PARAM_ID_LIMIT) {
        ZEL_LOG_ERROR("Invalid ID: %d", (int)id);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// Blob get routes each id to one helper. Each helper runs its own size protocol and reports the
// needed size through pOut->length when the caller's buffer falls short.
u32 zelGetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pOut) {
    ZEL_TRACE();
    u32 status = checkHandleAndRemote(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // Checked here because none of the helpers checks pOut for null before writing its length.
    if (pOut == nullptr) {
        ZEL_LOG_ERROR("Invalid outParamBlob!");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= ZEL_PARAM_ID_LIMIT) {
        ZEL_LOG_ERROR("Invalid paramId value=%d", (int)id);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    // Ids below the limit that have no case answer not-implemented and are logged as status, not
    // as errors.
    switch (id) {
    case ZEL_PARAM_ID_GEN_LATENCY_PRF_CAPTURE:
        return _zelGetLatencyPrfCapture(pRemote, pOut);
    case ZEL_PARAM_ID_GEN_LATENCY_PRF_AUTH:
        return _zelGetLatencyPrfAuth(pRemote, pOut);
    case ZEL_PARAM_ID_SENSOR_IMAGE_DIMENSION:
        return _zelGetSensorParamBlob(pRemote, VOB_PARAM_BLOB_IMAGE_DIMENSION, pOut);
    case ZEL_PARAM_ID_SENSOR_CALIBRATION:
        return _zelGetWrappedSensorBlob(pRemote, pOut);
    case ZEL_PARAM_ID_SENSOR_UPDATE_CONTEXT:
        return _zelGetSensorParamBlob(pRemote, VOB_PARAM_BLOB_UPDATE_CONTEXT, pOut);
    case ZEL_PARAM_ID_SENSOR_BLOB_10:
        return _zelGetSensorParamBlob(pRemote, ZEL_SENSOR_BLOB_10, pOut);
    case ZEL_PARAM_ID_MATCHER_ADDITIONAL_DATA:
        return _zelGetMatcherParamBlob(pRemote, VUM_PARAM_BLOB_ADDITIONAL_DATA, pOut);
    case ZEL_PARAM_ID_MATCHER_ENROLL_NONCE:
        return _zelGetMatcherParamBlob(pRemote, VUM_PARAM_BLOB_ENROLL_NONCE, pOut);
    case ZEL_PARAM_ID_MATCHER_MATCH_EXTRA:
        return _zelGetMatcherParamBlob(pRemote, VUM_PARAM_BLOB_MATCH_EXTRA, pOut);
    default:
        ZEL_LOG_STATUS("Not implemented ID: %d! ", (int)id);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
}

u32 zelSetParamBlob(ZelDevice* hDevice, u32 id, BlobData* pIn) {
    ZEL_TRACE();
    // The input blob is checked before the handle, so a null or empty blob is a bad parameter even
    // when the handle is null too.
    if (pIn == nullptr || pIn->pData == nullptr || pIn->length == 0) {
        ZEL_LOG_ERROR("Invalid paramBlob !");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = checkHandleAndRemote(hDevice);
    if (status != KRO_RESULT_OK) return status;
    const ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    OrbinSensorContext* hSensor = nullptr;
    const VobModuleInterface* pSensorIface = nullptr;

    // The id range decides what must exist before the switch: 1–99 needs nothing, 101–199 needs
    // the sensor handle and table, 201–299 needs a matcher handle. 0, 100, 200 and anything from
    // 300 up are bad parameters. Example: id 250 passes only the matcher check and answers
    // not-implemented unless it equals a case below.
    if (id > 0 && id < 100) {
        // Engine parameters: none can be set.
    } else if (id > 100 && id < 200) {
        status = _zelGetSensorIface(pRemote, &hSensor, &pSensorIface);
        if (status != KRO_RESULT_OK) return status;
    } else if (id > 200 && id < 300) {
        if (matcherHandle(pRemote) == nullptr) {
            ZEL_LOG_ERROR("hMatcher is NULL !");
            return KRO_RESULT_GEN_NULL_POINTER;
        }
    } else {
        ZEL_LOG_ERROR("Invalid paramId value=%d", (int)id);
        return KRO_RESULT_GEN_BAD_PARAM;
    }

    // The sensor module gets a copy of the caller's descriptor, not pIn itself. The sensor cases
    // use hSensor and pSensorIface, which only the 101–199 branch fills.
    BlobData copy = *pIn;
    switch (id) {
    case ZEL_PARAM_ID_SENSOR_PAIRING_DATA:
        return pSensorIface->pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_PAIRING_DATA, &copy);
    case ZEL_PARAM_ID_SENSOR_SECURE_BIO_NONCE:
        return pSensorIface->pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_SECURE_BIO_NONCE, &copy);
    case ZEL_PARAM_ID_SENSOR_UPDATE_CONTEXT:
        return pSensorIface->pfnSetParameterBlob(hSensor, VOB_PARAM_BLOB_UPDATE_CONTEXT, &copy);
    case ZEL_PARAM_ID_SENSOR_BLOB_10:
        return pSensorIface->pfnSetParameterBlob(hSensor, ZEL_SENSOR_BLOB_10, &copy);
    case ZEL_PARAM_ID_SENSOR_CALIBRATION:
        // Calibration goes through unwrap instead of being set as sent; that helper makes its own
        // copy of the descriptor.
        return _zelSetWrappedSensorBlob(pRemote, pSensorIface, pIn);
    default:
        ZEL_LOG_STATUS("Not implemented ID: %d! ", (int)id);
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
}
