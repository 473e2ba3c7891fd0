// The matcher module's definition, its context lifecycle, scalar parameters and
// parameter blobs, and the template operations it serves only as stubs (templates
// stay in the sensor).
#include <cstring>

#include "vumMisPriv.h"

// Version text logged by misInitModule and placed in the module definition table.
#define VUM_MODULE_VERSION "tarn/sw/prerelease/6_0_9_1132_20201215-0-gbf719ff"

namespace vum {
// One log context is shared by every module context: a second init reuses it, and the first uninit
// frees it for all.
PalDebugLogCtx* g_logCtx = nullptr;
}  // namespace vum

namespace {

// Hands a value out by the parameter-blob rule: an empty blob receives a module
// buffer, a caller buffer of at least the value's length receives a copy; the
// blob's length becomes the value's.
u32 _handOut(BlobData* pData, const u8* pValue, u32 length) {
    // An empty blob ({0, null}) asks the module for a buffer, which misReleaseBlob can later free.
    // Example: an empty blob and a 36-byte value get a fresh 36-byte buffer and length 36.
    if (pData->length == 0 && pData->pData == nullptr) {
        // A zero-length value leaves the empty blob untouched and allocates nothing.
        if (length == 0) return KRO_RESULT_OK;
        pData->pData = static_cast<u8*>(PAL_MEM_ALLOC(length));
        if (pData->pData == nullptr) {
            VUM_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    } else if (pData->pData == nullptr || pData->length < length) {
        VUM_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (length != 0) memcpy(pData->pData, pValue, length);
    // The length now reports the bytes written, not the buffer's capacity. A buffer reused without
    // resetting its length can refuse a longer value later.
    pData->length = length;
    return KRO_RESULT_OK;
}

}  // namespace

// The log context is created before the trace scope so that even the entry line is written. The
// zero-filled context starts with no sessions, no sensor interface and a nonce size of 0.
u32 misInitModule(MisModuleContext** phModule) {
    if (vum::g_logCtx == nullptr) {
        vum::g_logCtx = palDebugLogInit();
        if (vum::g_logCtx != nullptr) vum::g_logCtx->name = "mis";
    }
    VUM_TRACE_SCOPE();
    VUM_LOG_STATUS("vumMis version: %s", VUM_MODULE_VERSION);
    // This check follows the log setup, so a call with a null output still leaves the log context
    // in place.
    if (phModule == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    MisModuleContext* pModule = static_cast<MisModuleContext*>(PAL_MEM_ALLOC(sizeof(MisModuleContext)));
    if (pModule == nullptr) {
        VUM_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memset(pModule, 0, sizeof(*pModule));
    *phModule = pModule;
    return KRO_RESULT_OK;
}

// The context is freed only when no session is open. The log context is torn down on every way
// out, even on a busy or null result.
u32 misUninitModule(MisModuleContext* hModule) {
    // Tracing is done by hand instead of through the trace scope. The scope's exit line would come
    // after the log context is freed below and would be lost.
    if (vum::g_logCtx != nullptr) palDebugTraceEnter(vum::g_logCtx, PAL_TAG, __func__);
    u32 result = KRO_RESULT_OK;
    if (hModule == nullptr) {
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else if (hModule->refCount != 0) {
        VUM_LOG_ERROR("MIS module busy - %d", static_cast<int>(hModule->refCount));
        result = KRO_RESULT_GEN_BUSY;
    } else {
        PAL_MEM_FREE(hModule);
    }
    if (vum::g_logCtx != nullptr) {
        palDebugTraceExit(vum::g_logCtx, PAL_TAG, __func__);
        palDebugLogUninit(vum::g_logCtx);
        vum::g_logCtx = nullptr;
    }
    return result;
}

// Checks the handle, the output and the id range (0 to 23), but serves no scalar value: every
// valid id ends in not implemented.
u32 misGetParameter(MisModuleContext* hModule, u32 id, u32* pValue) {
    VUM_TRACE_SCOPE();
    if (hModule == nullptr) {
        VUM_LOG_ERROR("Invalid hModule pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pValue == nullptr) {
        VUM_LOG_WARNING("Invalid pParamValue");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= 24) {
        VUM_LOG_WARNING("Invalid param ID: %d", static_cast<int>(id));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// Only the nonce size is stored. It takes effect for enrolment sessions started afterwards,
// because misEnrollStart copies it into the new session's nonce length.
u32 misSetParameter(MisModuleContext* hModule, u32 id, u32 value) {
    VUM_TRACE_SCOPE();
    if (hModule == nullptr) {
        VUM_LOG_ERROR("Invalid hModule pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id == VUM_PARAM_NONCE_SIZE) {
        // The sensor's reply and the nonce buffer are sized from it.
        if (value > VUM_MAX_NONCE_SIZE) {
            VUM_LOG_WARNING("Invalid nonce size: %u", value);
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        hModule->nonceSize = value;
        VUM_LOG_STATUS(" setting nonce size to: %u!", value);
        return KRO_RESULT_OK;
    }
    VUM_LOG_STATUS("Not implemented ID: %d", static_cast<int>(id));
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// Output blobs follow _handOut's rule. The enrolment ids read the module's latest enrolment
// session and the authentication ids its latest authentication session, so they return operation
// denied once that session has finished.
u32 misGetParameterBlob(MisModuleContext* hModule, u32 id, BlobData* pData) {
    VUM_TRACE_SCOPE();
    if (hModule == nullptr) {
        VUM_LOG_ERROR("Invalid hModule pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pData == nullptr) {
        VUM_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= 10) {
        VUM_LOG_WARNING("Invalid param ID: %d", static_cast<int>(id));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    switch (id) {
    case VUM_PARAM_BLOB_ENROLL_TUID:
    case VUM_PARAM_BLOB_ENROLL_NONCE: {
        const MisEnrollSession* pSession = hModule->pEnrollSession;
        if (pSession == nullptr) {
            VUM_LOG_STATUS("Invalid state, not in the enrollment session");
            return KRO_RESULT_GEN_OPERATION_DENIED;
        }
        // The TUID blob stays empty until the add-image command fills it, so an early query yields
        // length 0.
        if (id == VUM_PARAM_BLOB_ENROLL_TUID) return _handOut(pData, pSession->tuid.pData, pSession->tuid.length);
        // A nonzero length with no data means a nonce size was asked for at start but no nonce
        // arrived. A nonce size of 0 instead hands out an empty value.
        if (pSession->nonce.length != 0 && pSession->nonce.pData == nullptr) {
            // Asked for, but the sensor sent none.
            VUM_LOG_STATUS("No nonce was received from the sensor.");
            return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
        }
        return _handOut(pData, pSession->nonce.pData, pSession->nonce.length);
    }
    case VUM_PARAM_BLOB_ADDITIONAL_DATA:
    case VUM_PARAM_BLOB_MATCH_EXTRA: {
        const MisAuthSession* pSession = hModule->pAuthSession;
        if (pSession == nullptr) {
            VUM_LOG_STATUS("Invalid state, not in the authentication session");
            return KRO_RESULT_GEN_OPERATION_DENIED;
        }
        // Both values are empty unless the latest identification matched: additional data points
        // into the matched payload, and extra is owned by the session.
        const BlobData& value =
            id == VUM_PARAM_BLOB_ADDITIONAL_DATA ? pSession->additionalTemplateData : pSession->extra;
        return _handOut(pData, value.pData, value.length);
    }
    case VUM_PARAM_BLOB_STATUS_RECORD: {
        // The record is built on the stack and copied out whole, so the caller gets
        // sizeof(MisStatusRecord) bytes. Zeroing it first keeps padding and unused slots defined.
        MisStatusRecord record;
        memset(&record, 0, sizeof(record));
        record.status0 = hModule->status0;
        record.status1 = hModule->status1;
        record.valueCount = hModule->valueCount;
        // The copy is clipped to the ten slots, while valueCount is reported as stored. A count of
        // 12 gives 10 copied values and a valueCount of 12.
        u32 values = hModule->valueCount < 10 ? hModule->valueCount : 10;
        for (u32 i = 0; i < values; ++i) record.values[i] = hModule->values[i];
        return _handOut(pData, reinterpret_cast<const u8*>(&record), sizeof(record));
    }
    default:
        VUM_LOG_STATUS("Not implemented ID: %d", static_cast<int>(id));
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
}

// Unlike the get side, input blobs must carry data. The blob's data pointer itself becomes the
// sensor interface or handle; nothing is copied from it.
u32 misSetParameterBlob(MisModuleContext* hModule, u32 id, BlobData* pData) {
    VUM_TRACE_SCOPE();
    if (hModule == nullptr) {
        VUM_LOG_ERROR("Invalid hModule pointer.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pData == nullptr || pData->pData == nullptr || pData->length == 0) {
        VUM_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id >= 10) {
        VUM_LOG_WARNING("Invalid param ID: %d", static_cast<int>(id));
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (id == VUM_PARAM_BLOB_SENSOR_INTERFACE) {
        // The interface is borrowed and must outlive the module context. Authentication calls its
        // parameter-blob function to fetch the nonce.
        hModule->pSensorInterface = reinterpret_cast<const VobModuleInterface*>(pData->pData);
        return KRO_RESULT_OK;
    }
    if (id == VUM_PARAM_BLOB_SENSOR_HANDLE) {
        // The handle is borrowed and passed back to the sensor interface. Authentication fetches
        // the nonce only when both this handle and the interface are set.
        hModule->hSensor = reinterpret_cast<OrbinSensorContext*>(pData->pData);
        return KRO_RESULT_OK;
    }
    VUM_LOG_STATUS("Not implemented ID: %d", static_cast<int>(id));
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// ---- templates: they stay in the sensor -----------------------------------------------

u32 misSerializeTemplate(MisModuleContext* hModule, MisTemplate*, u8*, u32*) {
    // Templates have no serialized form here: the call writes nothing to its outputs and succeeds
    // for any non-null context.
    if (hModule == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    return KRO_RESULT_OK;
}

// Rebuilds a template from at most 16 bytes. A shorter input leaves the remaining bytes zero.
u32 misDeserializeTemplate(MisModuleContext* hModule, const u8* pData, u32 size, MisTemplate** phTemplate) {
    if (hModule == nullptr || phTemplate == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    // Example: size 16 copies a whole TUID, size 17 is refused, and the data may be null only when
    // size is 0.
    if (size > sizeof(MisTemplate) || (size != 0 && pData == nullptr)) return KRO_RESULT_GEN_BAD_PARAM;
    MisTemplate* pTemplate = static_cast<MisTemplate*>(PAL_MEM_ALLOC(sizeof(MisTemplate)));
    if (pTemplate == nullptr) {
        VUM_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_GEN_NOT_IMPLEMENTED;
    }
    memset(pTemplate, 0, sizeof(*pTemplate));
    if (size != 0) memcpy(pTemplate->bytes, pData, size);
    *phTemplate = pTemplate;
    return KRO_RESULT_OK;
}

// Only the context is checked; the other arguments are ignored.
u32 misSerializeHandleCheck(MisModuleContext* hModule, void*, u32, void*) {
    if (hModule == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    return KRO_RESULT_OK;
}

// Frees templates made by misDeserializeTemplate or misEnrollGetTemplate. The context is not
// consulted, and a null template is accepted.
u32 misReleaseTemplate(MisModuleContext*, MisTemplate* hTemplate) {
    VUM_TRACE_SCOPE();
    if (hTemplate != nullptr) PAL_MEM_FREE(hTemplate);
    return KRO_RESULT_OK;
}

// Only blob type 0 is served: it frees a buffer that _handOut allocated for an empty output blob.
u32 misReleaseBlob(MisModuleContext*, u32 blobType, BlobData* pBlob) {
    VUM_TRACE_SCOPE();
    if (blobType != 0 || pBlob == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
    return KRO_RESULT_OK;
}

u32 misGetVersionString(MisModuleContext* hModule, char* pBuffer, u32 bufferSize) {
    VUM_TRACE_SCOPE();
    if (hModule == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    if (pBuffer == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    // The length is capped at 63, so a version field without its terminator still gives a bounded
    // copy.
    u32 length = static_cast<u32>(strnlen(hModule->version, sizeof(hModule->version) - 1));
    // The buffer must hold the text plus its terminator: 10 characters need a bufferSize of at
    // least 11.
    if (bufferSize < length + 1) return KRO_RESULT_GEN_BAD_PARAM;
    memcpy(pBuffer, hModule->version, length);
    pBuffer[length] = '\0';
    return KRO_RESULT_OK;
}

// ---- module definition ------------------------------------------------------------------

namespace {

// The initializer is positional, so its entries must follow VumModuleDef's member order. The
// session operations are declared in the private header and defined in the session file.
const VumModuleDef g_vumModuleDef = {
    1,
    "Mis Matcher Module",
    VUM_MODULE_VERSION,
    1,
    {
        KRO_MODULE_INTERFACE_VERSION,
        misInitModule,
        misUninitModule,
        misGetParameter,
        misSetParameter,
        misGetParameterBlob,
        misSetParameterBlob,
        misEnrollStart,
        misEnrollAddImage,
        misEnrollGetTemplate,
        misEnrollFinish,
        misEnrollSessionSave,
        misEnrollSessionRestore,
        misAuthStart,
        misAuthImageToTemplates,
        misAuthGetResult,
        misAuthUpdateTemplate,
        misAuthFinish,
        misSerializeTemplate,
        misDeserializeTemplate,
        misSerializeHandleCheck,
        misReleaseTemplate,
        misReleaseBlob,
        misGetVersionString,
    },
};

}  // namespace

// Selectors 0 and 1 both yield the single table; any higher selector gets null.
const VumModuleDef* vumGetModuleDef(u32 selector) { return selector <= 1 ? &g_vumModuleDef : nullptr; }
