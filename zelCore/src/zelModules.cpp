// The engine's log context, its module binding (the three modules' getters behind
// one small table) and the small helpers every engine file uses.
#include "zelCorePriv.h"

PalDebugLogCtx g_zelLogCtx = {{0xFFFFFFFFu}, {1u}, "zel"};

ZelContext* g_pZelContext = nullptr;

namespace {

const ZelModuleTable kRealModules = {vobGetModuleDef, vykGetModuleDef, vumGetModuleDef};
const ZelModuleTable* g_pModules = &kRealModules;

}  // namespace

// Swaps the table the three module getters go through and returns the one it replaced, so it can
// be put back. Null restores the built-in table.
const ZelModuleTable* zelSetModuleTable(const ZelModuleTable* pTable) {
    const ZelModuleTable* previous = g_pModules;
    g_pModules = pTable != nullptr ? pTable : &kRealModules;
    return previous;
}

const VobModuleDef* _zelVobGetModuleDef(u32 selector) { return g_pModules->getSensorModuleDef(selector); }

const VumModuleDef* _zelVumGetModuleDef(u32 selector) { return g_pModules->getMatcherModuleDef(selector); }

const VykModuleInterface* getStorageInterface(u32 selector) {
    const VykModuleDef* pDef = g_pModules->getStorageModuleDef(selector);
    return pDef != nullptr ? &pDef->iface : nullptr;
}

// The context counts as usable only when it exists and has both a sensor definition and a non-zero
// module handle.
u32 _zelCheckContext(void) {
    if (g_pZelContext == nullptr) {
        ZEL_LOG_WARNING("Invalid ZEL Context");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (g_pZelContext->pModuleDef == nullptr || g_pZelContext->hModule == 0) {
        ZEL_LOG_WARNING("Invalid ZEL module handle");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return KRO_RESULT_OK;
}

// Context problems are reported before device ones. A null device is a bad parameter; a device
// without its remote part gives a null-pointer status.
u32 _zelCheckContextAndDevice(const ZelDevice* hDevice) {
    u32 status = _zelCheckContext();
    if (status != KRO_RESULT_OK) return status;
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

// Dereferences the context and its definition unchecked, so it only has meaning after
// _zelCheckContext returns OK.
const VobModuleInterface* _zelSensorIface(void) { return &g_pZelContext->pModuleDef->iface; }

// pOut is emptied first, so it is an empty blob after a zero length and after a failed allocation
// alike. The caller owns the copy and frees it with _zelBlobFree.
u32 _zelBlobDup(const u8* pData, u32 length, BlobData* pOut) {
    pOut->length = 0;
    pOut->pData = nullptr;
    if (length == 0) return KRO_RESULT_OK;
    u8* copy = static_cast<u8*>(PAL_MEM_ALLOC(length));
    if (copy == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(copy, pData, length);
    pOut->length = length;
    pOut->pData = copy;
    return KRO_RESULT_OK;
}

// Wipes before freeing and leaves an empty blob; a second call finds pData null and only resets
// the length.
void _zelBlobFree(BlobData* pBlob) {
    if (pBlob->pData != nullptr) {
        palMemWipe(pBlob->pData, pBlob->length);
        PAL_MEM_FREE(pBlob->pData);
    }
    pBlob->pData = nullptr;
    pBlob->length = 0;
}

// Two empty blobs are equal whatever their pointers. Equal non-zero lengths with a null pointer on
// either side compare unequal.
bool _zelBlobEqual(const BlobData* a, const BlobData* b) {
    if (a->length != b->length) return false;
    if (a->length == 0) return true;
    if (a->pData == nullptr || b->pData == nullptr) return false;
    return palMemCmp(a->pData, b->pData, a->length) == 0;
}
