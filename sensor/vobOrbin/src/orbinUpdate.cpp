// Firmware update of the sensor context. This build carries no firmware image: the
// update operation (slot 17) answers 113 until the update machine is added here. The
// update context itself (parameter blob 9) is saved and restored already, so that the
// engine's update loop can carry it across a device reset.
#include "orbinSensor.h"

u32 orbinSensorUpdate(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    ORBIN_TRACE_ENTER();
    if (pAction != nullptr) {
        pAction->action = ACTION_DONE;
        pAction->value = 0;
    }
    ORBIN_TRACE_EXIT();
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// Parameter blob 9 get: into an empty blob a new buffer for the caller; into a blob
// with data and room for 32 bytes a copy. Without an update context there is nothing
// to hand out (118).
u32 _orbinUpdateCtxGet(OrbinSensorContext* hSensor, BlobData* pData) {
    if (hSensor->pUpdateCtx == nullptr) {
        ORBIN_LOG_WARNING("No firmware update context");
        return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    }
    const u32 size = sizeof(OrbinUpdateContext);
    if (pData->length == 0 && pData->pData == nullptr) {
        pData->pData = static_cast<u8*>(PAL_MEM_ALLOC(size));
        if (pData->pData == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    } else if (pData->pData == nullptr || pData->length < size) {
        ORBIN_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    palMemCpy(pData->pData, hSensor->pUpdateCtx, size);
    pData->length = size;
    return KRO_RESULT_OK;
}

// Parameter blob 9 set: exactly 32 bytes become the update context; the sensor reset
// that the caller has just done replaces the next initialisation's own reset.
u32 _orbinUpdateCtxRestore(OrbinSensorContext* hSensor, BlobData* pData) {
    if (pData->length != sizeof(OrbinUpdateContext)) {
        ORBIN_LOG_WARNING("Invalid paramData size");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor->pUpdateCtx == nullptr) {
        hSensor->pUpdateCtx = static_cast<OrbinUpdateContext*>(PAL_MEM_ALLOC(sizeof(OrbinUpdateContext)));
        if (hSensor->pUpdateCtx == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    }
    palMemCpy(hSensor->pUpdateCtx, pData->pData, sizeof(OrbinUpdateContext));
    hSensor->resetDone = 1;
    return KRO_RESULT_OK;
}
