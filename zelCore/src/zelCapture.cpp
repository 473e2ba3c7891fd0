// Engine capture: arms one capture, drives it step by step, fetches the image into
// the device's capture context, derives the image metrics and finishes the capture;
// the sensor-test pass-through.
#include "kroBytes.h"
#include "zelCorePriv.h"

namespace {

// The sensor module's table for freeing its buffers: the context's, or the module's
// own definition while the engine is being torn down.
const VobModuleInterface* sensorIfaceForRelease(u64* phModule) {
    if (g_pZelContext != nullptr && g_pZelContext->pModuleDef != nullptr) {
        *phModule = g_pZelContext->hModule;
        return &g_pZelContext->pModuleDef->iface;
    }
    *phModule = 0;
    // Without an engine context the handle passed to the release call is 0 and the definition
    // comes from the selector lookup; if that finds none the table is null and callers release
    // nothing.
    const VobModuleDef* pDef = _zelVobGetModuleDef(ZEL_MODULE_SELECTOR);
    return pDef != nullptr ? &pDef->iface : nullptr;
}

// Hands both image buffers back to the sensor module, then zeroes the whole context, so the next
// fetch starts from empty blobs and a repeated call finds nothing to release. The context is wiped
// whether or not a table was found.
void releaseImage(ZelCaptureContext* pCapture) {
    u64 hModule = 0;
    const VobModuleInterface* pIface = sensorIfaceForRelease(&hModule);
    BlobData copy = pCapture->imageData;
    if (pIface != nullptr && copy.pData != nullptr) pIface->pfnReleaseBlob(hModule, 0, &copy);
    copy = pCapture->imageExtra;
    if (pIface != nullptr && copy.pData != nullptr) pIface->pfnReleaseBlob(hModule, 0, &copy);
    palMemSet(pCapture, 0, sizeof(*pCapture));
}

// Without an armed capture context it answers KRO_RESULT_GEN_NULL_POINTER. The module writes the
// new image straight into the context's two blobs; on failure they hold whatever the module left
// there.
u32 _zelCaptureGetImage(ZelRemoteDevice* pRemote) {
    ZEL_TRACE();
    ZelCaptureContext* pCapture = pRemote->pCaptureCtx;
    if (pCapture == nullptr) {
        ZEL_LOG_WARNING("No pending capture operation.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // An image fetched earlier in this capture is handed back before the new one.
    releaseImage(pCapture);
    ActionInfo action = {0, 0};
    u32 status;
    // The module may need several calls per request: it sets the action to ACTION_DONE when
    // finished, and any failing status ends the loop at once.
    do {
        status = _zelSensorIface()->pfnCaptureGetImage(pRemote->hSensor, &action, &pCapture->imageData,
                                                       &pCapture->imageExtra);
    } while (status == KRO_RESULT_OK && action.action != ACTION_DONE);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("captureGetImage() failed (%d).", (int)status);
    return status;
}

}  // namespace

// Does nothing when no capture is armed; otherwise releases the image buffers, frees the context
// and clears the pointer, so later capture calls report no pending capture.
void _zelCaptureCtxFree(ZelRemoteDevice* pRemote) {
    ZelCaptureContext* pCapture = pRemote->pCaptureCtx;
    if (pCapture == nullptr) return;
    releaseImage(pCapture);
    PAL_MEM_FREE(pCapture);
    pRemote->pCaptureCtx = nullptr;
}

u32 zelCaptureStart(ZelDevice* hDevice, u32 flags, u32 mode, u32 option) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    // The latency block is reset and the start tick taken before the sensor is armed;
    // zelCaptureProcess later moves the start tick and sets the done tick.
    pRemote->postProcessDone = 0;
    pRemote->captureDoneTick = 0;
    pRemote->templateFetchMs = 0;
    pRemote->matchMs = 0;
    pRemote->matchEndTick = 0;
    pRemote->captureStartTick = palGetTickCount();

    ActionInfo action = {0, 0};
    do {
        status = _zelSensorIface()->pfnCaptureStart(pRemote->hSensor, &action, flags, mode, option);
    } while (status == KRO_RESULT_OK && action.action != ACTION_DONE);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("captureStart() failed (%d).", (int)status);
        return status;
    }
    // The previous context and its image are dropped only after the sensor accepted the new
    // capture, so a failed start leaves the earlier capture in place.
    _zelCaptureCtxFree(pRemote);
    ZelCaptureContext* pCapture = static_cast<ZelCaptureContext*>(PAL_MEM_ALLOC(sizeof(ZelCaptureContext)));
    if (pCapture == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(pCapture, 0, sizeof(*pCapture));
    pRemote->pCaptureCtx = pCapture;
    return KRO_RESULT_OK;
}

// Runs one sensor processing step per call; the caller repeats it, reading *pAction and *pStatus.
// When the step reports an image ready, the image is fetched into the capture context in the same
// call, replacing any earlier one, and a fetch failure becomes the answer.
u32 zelCaptureProcess(ZelDevice* hDevice, ActionInfo* pAction, u32* pStatus, BlobData* pRawData) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pAction == nullptr || pStatus == nullptr) {
        ZEL_LOG_ERROR("NULL input pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Raw frame data is never handed out.
    if (pRawData != nullptr) pRawData->length = 0;
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    const VobModuleInterface* pIface = _zelSensorIface();
    BlobData raw = {0, nullptr};
    status = pIface->pfnCaptureProcess(pRemote->hSensor, pAction, pStatus);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("captureProcess failed (%d).", (int)status);
    } else {
        // A detected finger restarts the latency clock, so the start tick then measures from the
        // touch rather than from zelCaptureStart.
        if (*pStatus == ZEL_CAPTURE_STATUS_FINGER_DETECTED) pRemote->captureStartTick = palGetTickCount();
        if (pAction->action == ACTION_DONE) pRemote->captureDoneTick = palGetTickCount();
        if (*pStatus == ZEL_CAPTURE_STATUS_IMAGE_READY) {
            status = _zelCaptureGetImage(pRemote);
            if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("_zelCaptureGetImage() failed.");
        }
    }
    pIface->pfnReleaseBlob(g_pZelContext->hModule, 0, &raw);
    return status;
}

// Checks only the handle and its remote record, not the engine context. It reads the last fetched
// image, which stays readable after zelCaptureFinish when the context was kept.
u32 zelCaptureGetImageMetrics(ZelDevice* hDevice, ZelImageMetrics* pMetrics) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pMetrics == nullptr) {
        ZEL_LOG_ERROR("NULL pImageMetrics.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    const ZelCaptureContext* pCapture = hDevice->pRemoteDevice->pCaptureCtx;
    // The metrics are read from the image header; anything shorter is no image.
    if (pCapture == nullptr || pCapture->imageData.pData == nullptr ||
        pCapture->imageData.length < ZEL_IMAGE_HEADER_SIZE) {
        ZEL_LOG_ERROR("NULL imageData and pCaptureCtx");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // Image header: u32 frame word at 0, two u32 at 4 and 8, u16 dimensions at 12 and
    // 14, format byte at 20.
    const u8* header = pCapture->imageData.pData;
    ZelImageMetrics metrics;
    // Little-endian: bytes 0x40 0x01 at offset 12 give imageDim0 = 0x0140 = 320.
    metrics.imageDim0 = kro::loadLe16(header + 12);
    metrics.imageDim1 = kro::loadLe16(header + 14);
    metrics.imageQuality = kro::loadLe32(header);
    metrics.imageCoverage = header[20];
    metrics.imageInfo1 = kro::loadLe32(header + 4);
    metrics.imageInfo2 = kro::loadLe32(header + 8);
    *pMetrics = metrics;
    return KRO_RESULT_OK;
}

// Runs the sensor's finish to completion; only freeFlag 1 then frees the context and its image,
// any other value keeps both for zelCaptureGetImageMetrics. A failed finish keeps the context
// whatever the flag.
u32 zelCaptureFinish(ZelDevice* hDevice, u32 freeFlag) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    if (pRemote->pCaptureCtx == nullptr) {
        ZEL_LOG_WARNING("No pending capture operation.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    ActionInfo action = {0, 0};
    do {
        status = _zelSensorIface()->pfnCaptureFinish(pRemote->hSensor, &action);
    } while (status == KRO_RESULT_OK && action.action != ACTION_DONE);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("captureFinish() failed (%d).", (int)status);
        return status;
    }
    if (freeFlag == 1) _zelCaptureCtxFree(pRemote);
    return KRO_RESULT_OK;
}

// A missing context is caught here first, with a warning, before the shared checks; no capture
// needs to be armed. The input descriptor is copied so the module's calls work on the copy, while
// pOut goes to the module as given.
u32 zelSensorTestExec(ZelDevice* hDevice, BlobData* pIn, BlobData* pOut) {
    if (g_pZelContext == nullptr) {
        ZEL_LOG_WARNING("Invalid ZEL Context");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pIn == nullptr || pOut == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    BlobData in = *pIn;
    ActionInfo action = {0, 0};
    do {
        status = _zelSensorIface()->pfnSensorTest(hDevice->pRemoteDevice->hSensor, &action, &in, pOut);
    } while (status == KRO_RESULT_OK && action.action != ACTION_DONE);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("sensorTest() failed (%d).", (int)status);
    return status;
}
