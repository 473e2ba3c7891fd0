// Engine events and pairing: the sensor's event mask, resumable event reads, and the
// resumable pairing and unpairing of host and sensor.
#include "zelCorePriv.h"

// Sets the sensor's event mask and caches it on the remote device only if the sensor accepts it.
// This way zelDeviceGetEventConfig reports the last mask that was applied. A zeroed action record
// is passed to the sensor.
u32 zelDeviceEventConfigure(ZelDevice* hDevice, u32 eventMask) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    ActionInfo action = {0, 0};
    status = _zelSensorIface()->pfnEventConfig(hDevice->pRemoteDevice->hSensor, &action, eventMask);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("eventConfig() failed (%d).", (int)status);
        return status;
    }
    hDevice->pRemoteDevice->eventMask = eventMask;
    return KRO_RESULT_OK;
}

// Reads the mask cached by zelDeviceEventConfigure without calling the sensor.
u32 zelDeviceGetEventConfig(ZelDevice* hDevice, u32* pEventMask) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pEventMask == nullptr) {
        ZEL_LOG_ERROR("Invalid inupt param");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *pEventMask = hDevice->pRemoteDevice->eventMask;
    return KRO_RESULT_OK;
}

// Reads pending events from the sensor into the caller's buffer, and pAction carries the step
// state across calls. A missing or too-small buffer gets the needed ZEL_EVENT_DATA_SIZE in length
// and a buffer-too-small result. On success, length becomes the byte count, or zero when the
// sensor gave no data.
u32 zelDeviceEventReadData(ZelDevice* hDevice, BlobData* pEvents, ActionInfo* pAction) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pEvents == nullptr || pAction == nullptr) {
        ZEL_LOG_ERROR("Invalid input received!");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pEvents->pData == nullptr || pEvents->length < ZEL_EVENT_DATA_SIZE) {
        ZEL_LOG_WARNING("pEvents buffer too small");
        pEvents->length = ZEL_EVENT_DATA_SIZE;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    const VobModuleInterface* pIface = _zelSensorIface();
    // length passes the caller's capacity, and the sensor fills pData with a blob the engine must
    // release.
    BlobData events = {pEvents->length, nullptr};
    status = pIface->pfnEventGet(hDevice->pRemoteDevice->hSensor, pAction, &events);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("eventGet() failed (%d).", (int)status);
    } else if (events.pData == nullptr) {
        // The step is not finished, or there are no events.
        pEvents->length = 0;
    } else if (pEvents->length >= events.length) {
        palMemCpy(pEvents->pData, events.pData, events.length);
        pEvents->length = events.length;
    } else {
        ZEL_LOG_ERROR("Insufficient (%d) pEvents buffer after eventGet().", (int)events.length);
        status = KRO_RESULT_GEN_ERROR;
    }
    // The sensor-owned blob is released on every path where one was returned, including the
    // buffer-too-small error after the read.
    if (events.pData != nullptr) pIface->pfnReleaseBlob(g_pZelContext->hModule, 0, &events);
    return status;
}

namespace {

// Shared path for pairing and unpairing: it checks the context, device, blobs and action, then
// runs the given ioctl on the sensor. pIn is passed as a copy, so the sensor cannot change the
// caller's input record; pOut is written directly. pAction keeps the step state across resumed
// calls.
u32 securityIoctl(ZelDevice* hDevice, ActionInfo* pAction, u32 op, BlobData* pIn, BlobData* pOut) {
    u32 status = _zelCheckContext();
    if (status != KRO_RESULT_OK) return status;
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pIn == nullptr || pOut == nullptr) {
        ZEL_LOG_ERROR("Null parameter received.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pAction == nullptr) {
        ZEL_LOG_ERROR("pActionInfo is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BlobData in = *pIn;
    status = _zelSensorIface()->pfnIoctl(hDevice->pRemoteDevice->hSensor, pAction, op, &in, pOut);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("ioctl failed (%d)", (int)status);
    return status;
}

}  // namespace

u32 zelSecurityDoPair(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    ZEL_TRACE();
    return securityIoctl(hDevice, pAction, VOB_IOCTL_CODE_PAIR, pIn, pOut);
}

u32 zelSecurityUnPair(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    ZEL_TRACE();
    return securityIoctl(hDevice, pAction, VOB_IOCTL_CODE_UNPAIR, pIn, pOut);
}
