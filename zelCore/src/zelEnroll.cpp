// Engine enrolment: binds the matcher module to a device for one enrolment, starts
// its enrol session, adds captured images, fetches the finished template's TUID and
// ends the enrolment.
#include "zelCorePriv.h"

// Matcher parameters set at enrol begin.
#define ZEL_MATCHER_PARAM_NONCE_SIZE 21u

// Binds an initialised matcher module to the remote device's sensor. It passes the sensor's
// operation table and the sensor handle as blob parameters, then the nonce size if the caller gave
// one. Each null argument fails with a bad-param result before the global context is checked. The
// first failing set-parameter call returns its status and leaves any earlier settings in place.
u32 _zelMatcherVumInit(ZelRemoteDevice* pRemote, MisModuleContext* hModule, const VumModuleDef* pDef,
                       const ZelEnrollParams* pParams) {
    if (pRemote == nullptr) {
        ZEL_LOG_ERROR("pRemoteDevice is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pDef == nullptr) {
        ZEL_LOG_ERROR("pMatcherModule is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hModule == nullptr) {
        ZEL_LOG_ERROR("hMatcher is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 status = _zelCheckContext();
    if (status != KRO_RESULT_OK) return status;
    // The matcher takes the data pointers themselves: the sensor's operation table
    // and its device handle.
    BlobData sensorIface = {8, reinterpret_cast<u8*>(const_cast<VobModuleInterface*>(_zelSensorIface()))};
    status = pDef->iface.pfnSetParameterBlob(hModule, VUM_PARAM_BLOB_SENSOR_INTERFACE, &sensorIface);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("Failed to set sensor interface (%d)", (int)status);
        return status;
    }
    BlobData sensorHandle = {8, reinterpret_cast<u8*>(pRemote->hSensor)};
    status = pDef->iface.pfnSetParameterBlob(hModule, VUM_PARAM_BLOB_SENSOR_HANDLE, &sensorHandle);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("Failed to set sensor handle (%d)", (int)status);
        return status;
    }
    // A null params pointer or a nonce size of zero leaves the matcher's own nonce size untouched;
    // zelEnrollBegin always passes non-null params.
    if (pParams != nullptr && pParams->nonceSize != 0) {
        status = pDef->iface.pfnSetParameter(hModule, ZEL_MATCHER_PARAM_NONCE_SIZE, pParams->nonceSize);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("Failed to set nonce size (%d)", (int)status);
            return status;
        }
    }
    return KRO_RESULT_OK;
}

namespace {

// Creates the device's zero-filled auth session context once. If the device already has one, this
// returns OK without touching it, so repeated enrol begins reuse the same context.
u32 allocAuthCtx(ZelRemoteDevice* pRemote) {
    if (pRemote->pAuthSessionCtx != nullptr) return KRO_RESULT_OK;
    ZelAuthSessionCtx* pAuth = static_cast<ZelAuthSessionCtx*>(PAL_MEM_ALLOC(sizeof(ZelAuthSessionCtx)));
    if (pAuth == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(pAuth, 0, sizeof(*pAuth));
    pRemote->pAuthSessionCtx = pAuth;
    return KRO_RESULT_OK;
}

// Sends a matcher parameter only when the caller set it, since ZEL_ENROLL_PARAM_UNSET keeps the
// matcher's value. The set-parameter result is dropped.
void setIfSet(const VumModuleDef* pDef, MisModuleContext* hModule, u32 id, u32 value) {
    if (value != ZEL_ENROLL_PARAM_UNSET) pDef->iface.pfnSetParameter(hModule, id, value);
}

// Finishes the enrolment's session and releases its matcher module; failures are
// logged as warnings. The context itself stays.
u32 finishEnrollSession(ZelEnrollContext* pEnroll) {
    u32 result = KRO_RESULT_OK;
    // Falls back to the selector's module definition when the context holds no definition; with
    // neither, nothing is finished or released.
    const VumModuleDef* pDef = pEnroll->pMatcherDef != nullptr ? pEnroll->pMatcherDef
                                                               : _zelVumGetModuleDef(ZEL_MODULE_SELECTOR);
    if (pDef == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    // The session ends before its module is released. Each handle is cleared after its call even
    // on failure, so a second call does nothing. The returned result is the enrol-finish status
    // only, and an uninit failure is only logged.
    if (pEnroll->hEnrollSession != nullptr) {
        result = pDef->iface.pfnEnrollFinish(pEnroll->hEnrollSession);
        if (result != KRO_RESULT_OK) ZEL_LOG_WARNING("pMatcherIface->enrollFinish failed (%d)", (int)result);
        pEnroll->hEnrollSession = nullptr;
    }
    if (pEnroll->hModule != nullptr) {
        u32 status = pDef->iface.pfnUninitModule(pEnroll->hModule);
        if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("pMatcherIface->uninitModule() failed (%d)", (int)status);
        pEnroll->hModule = nullptr;
    }
    return result;
}

// Frees the TUID and sub-ID blobs and the context, then clears the device's pointer. It expects
// pEnrollCtx to be non-null, which both callers check first.
void freeEnrollCtx(ZelRemoteDevice* pRemote) {
    ZelEnrollContext* pEnroll = pRemote->pEnrollCtx;
    _zelBlobFree(&pEnroll->tuid);
    _zelBlobFree(&pEnroll->subId);
    PAL_MEM_FREE(pEnroll);
    pRemote->pEnrollCtx = nullptr;
}

}  // namespace

// Tears down any enrolment still open on the device and discards the finish result; a device with
// no enrolment is left as is.
void _zelEnrollCtxRelease(ZelRemoteDevice* pRemote) {
    if (pRemote->pEnrollCtx == nullptr) return;
    finishEnrollSession(pRemote->pEnrollCtx);
    freeEnrollCtx(pRemote);
}

// Starts one enrolment per device. It makes sure the auth context exists, allocates a zeroed enrol
// context, inits the matcher module, binds it to the sensor, opens the enrol session and applies
// the caller's matcher parameters. The context is attached to the device only at the end, so a
// failing step leaves pEnrollCtx null and frees everything made so far.
u32 zelEnrollBegin(ZelDevice* hDevice, const ZelEnrollParams* pParams) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pParams == nullptr) {
        ZEL_LOG_ERROR("Null enroll param is received!");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    status = allocAuthCtx(pRemote);
    if (status != KRO_RESULT_OK) return status;
    // A second begin while an enrolment is open is refused, and the auth context made above stays
    // in place.
    if (pRemote->pEnrollCtx != nullptr) return KRO_RESULT_GEN_OPERATION_DENIED;

    ZelEnrollContext* pEnroll = static_cast<ZelEnrollContext*>(PAL_MEM_ALLOC(sizeof(ZelEnrollContext)));
    if (pEnroll == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(pEnroll, 0, sizeof(*pEnroll));

    const VumModuleDef* pDef = _zelVumGetModuleDef(ZEL_MODULE_SELECTOR);
    if (pDef == nullptr) {
        ZEL_LOG_ERROR("vumGetModuleDef failed");
        status = KRO_RESULT_GEN_NULL_POINTER;
        goto fail;
    }
    pEnroll->pMatcherDef = pDef;
    // hModule starts null from the memset, so after a failed init the fail path finds no module to
    // release.
    status = pDef->iface.pfnInitModule(&pEnroll->hModule);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("Failed to init matcher module result (%d)", (int)status);
        pEnroll->hModule = nullptr;
        goto fail;
    }
    status = _zelMatcherVumInit(pRemote, pEnroll->hModule, pDef, pParams);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("Failed to init vum (%d)", (int)status);
        goto fail;
    }
    // If starting the session fails, the module is already initialised, and the fail path releases
    // it through finishEnrollSession.
    status = pDef->iface.pfnEnrollStart(pEnroll->hModule, &pEnroll->hEnrollSession);
    if (status != KRO_RESULT_OK) {
        pEnroll->hEnrollSession = nullptr;
        goto fail;
    }
    // Results are not used: the match-in-sensor matcher serves only the nonce size.
    pDef->iface.pfnSetParameter(pEnroll->hModule, 2, pParams->matcherParam2);
    setIfSet(pDef, pEnroll->hModule, 3, pParams->matcherParam3);
    setIfSet(pDef, pEnroll->hModule, 4, pParams->matcherParam4);
    setIfSet(pDef, pEnroll->hModule, 5, pParams->matcherParam5);
    setIfSet(pDef, pEnroll->hModule, 7, pParams->matcherParam7);
    setIfSet(pDef, pEnroll->hModule, 8, pParams->matcherParam8);
    setIfSet(pDef, pEnroll->hModule, 23, pParams->matcherParam23);
    // The mode parameter is always set, whatever the caller's parameters hold.
    pDef->iface.pfnSetParameter(pEnroll->hModule, ZEL_MATCHER_PARAM_MODE, ZEL_MATCHER_MODE_VALUE);
    // Publishing the context last means zelEnrollAddImage never sees a half-built enrolment.
    pRemote->pEnrollCtx = pEnroll;
    return KRO_RESULT_OK;

fail:
    // pDef is null only when the first lookup failed, and then nothing was initialised. Otherwise
    // the session and module are ended before the context memory is freed. The TUID and sub-ID
    // blobs are still empty here, so a plain free is enough.
    if (pDef != nullptr) finishEnrollSession(pEnroll);
    PAL_MEM_FREE(pEnroll);
    return status;
}

// Feeds the latest captured image into the open enrol session and reports progress in pStatus. It
// needs a begun enrolment, an auth context and a capture with image data. Once the matcher reports
// state 2, the finished template's TUID is read into the context's buffer, checked to be exactly
// ZEL_TUID_SIZE bytes and copied into pTuid. For any other state pTuid is left untouched and the
// caller captures and adds another image.
u32 zelEnrollAddImage(ZelDevice* hDevice, ZelEnrollStatus* pStatus, BlobData* pTuid) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pStatus == nullptr) {
        ZEL_LOG_ERROR("Enrollment status parameter is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTuid == nullptr) {
        ZEL_LOG_ERROR("Template uid is null.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    ZelEnrollContext* pEnroll = pRemote->pEnrollCtx;
    if (pEnroll == nullptr || pEnroll->pMatcherDef == nullptr) {
        ZEL_LOG_ERROR("Enrollment context is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pRemote->pAuthSessionCtx == nullptr) {
        ZEL_LOG_ERROR("Auth session is not established.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const ZelCaptureContext* pCapture = pRemote->pCaptureCtx;
    if (pCapture == nullptr || pCapture->imageData.pData == nullptr) {
        ZEL_LOG_ERROR("Capture context or image is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    const VumModuleInterface* pIface = &pEnroll->pMatcherDef->iface;

    // The matcher only sets what it reports: the record starts from zeros, and only a
    // successful add-image may complete the enrolment.
    palMemSet(pStatus, 0, sizeof(*pStatus));
    // The extra blob is copied so the matcher can change its length or pointer without altering
    // the capture context.
    BlobData imageExtra = pCapture->imageExtra;
    status = pIface->pfnEnrollAddImage(pEnroll->hEnrollSession, pCapture->imageData.pData, &imageExtra,
                                       pStatus->matcherArea, pStatus);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("Add Image Failed (%d)", (int)status);
        return status;
    }
    if (pStatus->state != 2) {
        ZEL_LOG_STATUS("More images needed");
        return KRO_RESULT_OK;
    }

    // The TUID buffer is allocated on the first completion and reused after that; freeEnrollCtx
    // releases it.
    if (pEnroll->tuid.pData == nullptr) {
        pEnroll->tuid.pData = static_cast<u8*>(PAL_MEM_ALLOC(ZEL_TUID_SIZE));
        if (pEnroll->tuid.pData == nullptr) {
            ZEL_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    }
    // length holds the buffer capacity going in and the bytes written coming out. It is reset
    // before the call and after each failure so the next call passes the full capacity.
    pEnroll->tuid.length = ZEL_TUID_SIZE;
    status = pIface->pfnGetParameterBlob(pEnroll->hModule, VUM_PARAM_BLOB_ENROLL_TUID, &pEnroll->tuid);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("Failed to get tuid.");
        pEnroll->tuid.length = ZEL_TUID_SIZE;
        return status;
    }
    // The TUID comes from the sensor: exactly one TUID is accepted.
    if (pEnroll->tuid.length != ZEL_TUID_SIZE) {
        ZEL_LOG_ERROR("Invalid tuid length (%d)", (int)pEnroll->tuid.length);
        pEnroll->tuid.length = ZEL_TUID_SIZE;
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    // pTuid->length is the caller's capacity and must be at least ZEL_TUID_SIZE bytes; it is not
    // updated after the copy.
    if (pTuid->pData == nullptr || pTuid->length < pEnroll->tuid.length) {
        ZEL_LOG_WARNING("Invalid parameter.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    palMemCpy(pTuid->pData, pEnroll->tuid.pData, pEnroll->tuid.length);
    return KRO_RESULT_OK;
}

// Ends the device's enrolment, frees its context and returns the matcher's enrol-finish status.
// The context is freed even when that status is a failure. Only a null device, a null remote
// device or a missing enrolment is rejected; the global context is not checked.
u32 zelEnrollFinish(ZelDevice* hDevice) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    if (pRemote->pEnrollCtx == nullptr) {
        ZEL_LOG_ERROR("Null pointer received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // A match run during the enrolment keeps its session on the enrolment's matcher:
    // it ends first, or the matcher could not be released.
    ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    // An ownsModule of zero marks an auth session that runs on a module it does not own; an auth
    // session with its own module is left running.
    if (pAuth != nullptr && pAuth->hAuthSession != nullptr && pAuth->ownsModule == 0) _zelAuthSessionFinish(pRemote);
    u32 result = finishEnrollSession(pRemote->pEnrollCtx);
    freeEnrollCtx(pRemote);
    return result;
}

// Records the sub ID on the current enrolment. If pUserId differs from the auth result's user ID,
// that user ID is replaced with a copy of pUserId. Both copies are made before either old blob is
// freed, so an allocation failure leaves both contexts as they were. pTemplate is only checked for
// null and is not written.
u32 zelGetTemplate(ZelDevice* hDevice, BlobData* pSubId, BlobData* pUserId, BlobData* pTemplate) {
    ZEL_TRACE();
    if (pSubId == nullptr || pSubId->pData == nullptr || pSubId->length == 0) {
        ZEL_LOG_WARNING("Null sub id data is received!");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pUserId == nullptr || pUserId->pData == nullptr || pUserId->length == 0) {
        ZEL_LOG_WARNING("Null user id data is received!");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTemplate == nullptr) {
        ZEL_LOG_ERROR("pEncryptedTemplate is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    ZelAuthSessionCtx* pAuth = pRemote->pAuthSessionCtx;
    if (pAuth == nullptr) {
        ZEL_LOG_ERROR("Auth session context is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    ZelEnrollContext* pEnroll = pRemote->pEnrollCtx;
    if (pEnroll == nullptr) {
        ZEL_LOG_ERROR("Enroll context is null");
        return KRO_RESULT_GEN_NULL_POINTER;
    }

    // When the user ID already matches, no copy is made and the auth result keeps its own blob.
    const bool userDiffers = !_zelBlobEqual(pUserId, &pAuth->result.userId);
    BlobData userCopy = {0, nullptr};
    BlobData subIdCopy = {0, nullptr};
    u32 status = KRO_RESULT_OK;
    if (userDiffers) status = _zelBlobDup(pUserId->pData, pUserId->length, &userCopy);
    if (status == KRO_RESULT_OK) status = _zelBlobDup(pSubId->pData, pSubId->length, &subIdCopy);
    // Frees whichever user copy was made; nothing in the contexts has changed yet.
    if (status != KRO_RESULT_OK) {
        _zelBlobFree(&userCopy);
        return status;
    }
    _zelBlobFree(&pEnroll->subId);
    pEnroll->subId = subIdCopy;
    if (userDiffers) {
        _zelBlobFree(&pAuth->result.userId);
        pAuth->result.userId = userCopy;
    }
    // The matcher keeps the template in the sensor: there is nothing to hand out.
    ZEL_LOG_ERROR("Serialized template data empty");
    return KRO_RESULT_OK;
}
