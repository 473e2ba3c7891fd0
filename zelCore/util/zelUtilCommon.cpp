// What the library's files share: the log context, the engine table, blob and
// template-list helpers.
#include "zelUtilDiscovery.h"
#include "zelUtilPriv.h"

// Starts null and is held in a std::atomic so a thread reading it sees either null or a whole
// pointer, never a torn one.
std::atomic<PalDebugLogCtx*> g_pZelUtilLogCtx{nullptr};
std::atomic<int> g_zelUtilLedThreadsRunning{0};

// Aggregate initialisation fills ZelUtilEngineOps in declaration order, so each entry here must
// stay in the same position as its member in that struct; a reordering would silently bind calls
// to the wrong function.
const ZelUtilEngineOps g_zelUtilRealEngine = {
    zelInitialize,
    zelUninitialize,
    EnumerateDevice,
    zelDeviceOpen,
    zelDeviceClose,
    zelDeviceInitialize,
    zelDeviceCapabilityGet,
    zelDeviceUpdateProcess,
    zelDeviceHardReset,
    zelDeviceLedConfigure,
    zelDeviceEnableCallback,
    zelDeviceDisableCallback,
    zelGetParam,
    zelSetParam,
    zelSetParamBlob,
    zelCaptureStart,
    zelCaptureProcess,
    zelCaptureGetImageMetrics,
    zelCaptureFinish,
    zelEnrollBegin,
    zelEnrollAddImage,
    zelEnrollFinish,
    zelGetTemplate,
    zelCacheTemplates,
    zelTemplateCacheCleanup,
    zelCacheTuidList,
    zelStgOpen,
    zelStgClose,
    zelStgAddEnrollment,
    zelStgModifyEnrollment,
    zelStgGetFirstEnrollment,
    zelStgGetNextEnrollment,
    zelStgSetParamBlob,
    zelMatchImageToTemplates,
    zelGetMatchResults,
    zelMatchPostProcess,
    zelAuthDataInvalidate,
    zelPaymentRequest,
    palGetTickCount,
    palSleep,
};

// Starts at the real table, so calls made through it reach the real functions until
// zelUtilSetEngineOps installs another table.
std::atomic<const ZelUtilEngineOps*> g_pZelUtilEngine{&g_zelUtilRealEngine};

const ZelUtilEngineOps* zelUtilSetEngineOps(const ZelUtilEngineOps* pOps) {
    // The previous table is returned so a caller can put it back later; null is never stored, so
    // passing null restores g_zelUtilRealEngine.
    return g_pZelUtilEngine.exchange(pOps != nullptr ? pOps : &g_zelUtilRealEngine);
}

// ---- Blobs ------------------------------------------------------------------------------

bool _zelUtilBlobEqual(const BlobData* a, const BlobData* b) {
    // Length is compared first, so two empty blobs are equal whatever their pointers; a nonzero
    // length with a null pointer on either side is unequal, even when both are null.
    if (a->length != b->length) return false;
    if (a->length == 0) return true;
    if (a->pData == nullptr || b->pData == nullptr) return false;
    return palMemCmp(a->pData, b->pData, a->length) == 0;
}

u32 _zelUtilBlobDup(const u8* pData, u32 length, BlobData* pOut) {
    // The output is emptied first, so on empty input or allocation failure pOut is {0, null}; its
    // old pData is overwritten without being freed, so the caller must release it beforehand.
    pOut->length = 0;
    pOut->pData = nullptr;
    // A null pointer counts as empty whatever the length: length 5 with null pData gives {0, null}
    // and OK.
    if (length == 0 || pData == nullptr) return KRO_RESULT_OK;
    u8* copy = static_cast<u8*>(PAL_MEM_ALLOC(length));
    if (copy == nullptr) {
        ZU_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(copy, pData, length);
    pOut->length = length;
    pOut->pData = copy;
    return KRO_RESULT_OK;
}

u32 _zelUtilBlobReplace(BlobData* pField, const BlobData* pSource) {
    // The old buffer is released before copying, so if the copy fails the field is left empty and
    // its old content is gone.
    _zelUtilBlobFree(pField);
    return _zelUtilBlobDup(pSource->pData, pSource->length, pField);
}

void _zelUtilBlobFree(BlobData* pBlob) {
    if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
    // Resetting both fields lets the blob be freed again or refilled without touching a stale
    // pointer.
    pBlob->pData = nullptr;
    pBlob->length = 0;
}

// ---- Template lists ---------------------------------------------------------------------

void _zelUtilListInit(ZelUtilTemplateNode* pHead) {
    // A list is circular and built around this sentinel head; a head that points at itself is an
    // empty list.
    pHead->next = pHead;
    pHead->prev = pHead;
}

bool _zelUtilListEmpty(const ZelUtilTemplateNode* pHead) { return pHead->next == pHead; }

void _zelUtilListAppend(ZelUtilTemplateNode* pHead, ZelUtilTemplateNode* pNode) {
    // pNode takes its links from pHead->prev before that pointer is overwritten, which inserts the
    // node at the tail.
    pNode->prev = pHead->prev;
    pNode->next = pHead;
    pHead->prev->next = pNode;
    pHead->prev = pNode;
}

void _zelUtilListPushFront(ZelUtilTemplateNode* pHead, ZelUtilTemplateNode* pNode) {
    pNode->next = pHead->next;
    pNode->prev = pHead;
    pHead->next->prev = pNode;
    pHead->next = pNode;
}

// Leaving the node linked to itself means a second unlink changes nothing.
void _zelUtilListUnlink(ZelUtilTemplateNode* pNode) {
    pNode->prev->next = pNode->next;
    pNode->next->prev = pNode->prev;
    pNode->next = pNode;
    pNode->prev = pNode;
}

void _zelUtilListSplice(ZelUtilTemplateNode* pTo, ZelUtilTemplateNode* pFrom) {
    // An empty source is skipped because its prev and next are its own head, which would otherwise
    // be linked into pTo.
    if (_zelUtilListEmpty(pFrom)) return;
    ZelUtilTemplateNode* first = pFrom->next;
    ZelUtilTemplateNode* last = pFrom->prev;
    first->prev = pTo->prev;
    pTo->prev->next = first;
    last->next = pTo;
    pTo->prev = last;
    // pFrom is reset so it no longer points at nodes that now belong to pTo.
    _zelUtilListInit(pFrom);
}

// The head itself is not freed; with withData false only the nodes are freed and the four
// enrollment blobs keep their buffers.
void _zelUtilListFree(ZelUtilTemplateNode* pHead, bool withData) {
    while (!_zelUtilListEmpty(pHead)) {
        ZelUtilTemplateNode* pNode = pHead->next;
        _zelUtilListUnlink(pNode);
        if (withData) {
            _zelUtilBlobFree(&pNode->enrollment.userId);
            _zelUtilBlobFree(&pNode->enrollment.packedData);
            _zelUtilBlobFree(&pNode->enrollment.subId);
            _zelUtilBlobFree(&pNode->enrollment.tuid);
        }
        PAL_MEM_FREE(pNode);
    }
}

ZelUtilTemplateNode* _zelUtilNodeAlloc(void) {
    ZelUtilTemplateNode* pNode = static_cast<ZelUtilTemplateNode*>(PAL_MEM_ALLOC(sizeof(ZelUtilTemplateNode)));
    if (pNode == nullptr) {
        ZU_LOG_ERROR("Memory allocation failed.\n");
        return nullptr;
    }
    // Zeroing leaves every blob in the node empty, and the self-link lets the node be appended or
    // unlinked straight away.
    palMemSet(pNode, 0, sizeof(*pNode));
    _zelUtilListInit(pNode);
    return pNode;
}
