// Engine template cache: per device, matcher templates made from enrolment records,
// kept in a doubly linked list in the order they were cached; the same machinery
// turns a list of enrolments into their TUIDs.
#include "palCrypto.h"
#include "zelCorePriv.h"

namespace {

// Builds and keeps a device's matcher templates in an intrusive circular list whose head node is a
// sentinel; next and prev pointing at the head itself means empty. A build first checks every
// enrolment, then makes one node per enrolment, holding a copied TUID and, when asked, a
// deserialized template, in a list the caller supplies. The public calls build into a local list
// and move nodes to the device's cache only when the whole build succeeded, freeing what is left
// either way. Lookup walks the cache by TUID, and clearing frees each node's TUID and template
// through the module definition.
void listInit(ZelTemplateCacheNode* pList) {
    pList->next = pList;
    pList->prev = pList;
}

void listAppend(ZelTemplateCacheNode* pList, ZelTemplateCacheNode* pNode) {
    pNode->prev = pList->prev;
    pNode->next = pList;
    pList->prev->next = pNode;
    pList->prev = pNode;
}

// The node is left pointing at itself so it can be appended to another list straight away.
void listUnlink(ZelTemplateCacheNode* pNode) {
    pNode->prev->next = pNode->next;
    pNode->next->prev = pNode->prev;
    pNode->next = pNode;
    pNode->prev = pNode;
}

// Frees everything the node owns: the TUID copy, the template handle and the node itself. Without
// a module definition the template is not released.
void freeNode(const VumModuleDef* pDef, ZelTemplateCacheNode* pNode) {
    _zelBlobFree(&pNode->tuid);
    if (pDef != nullptr) pDef->iface.pfnReleaseTemplate(nullptr, pNode->hTemplate);
    PAL_MEM_FREE(pNode);
}

bool isNonEmpty(const BlobData* pBlob) { return pBlob->pData != nullptr && pBlob->length != 0; }

// pUnused1 and pUnused2 are not read. The template blob from the unpack is freed in every case;
// only when makeTemplate is exactly 1 is it first turned into a handle in *phTemplate.
u32 _zelTemplateCacheLoadEntry(ZelDevice* hDevice, const VumModuleDef* pDef, const void* pUnused1,
                               const void* pUnused2, const ZelEnrollment* pEnrollment, MisTemplate** phTemplate,
                               u32 makeTemplate) {
    ZEL_TRACE();
    BlobData templateData = {0, nullptr};
    // A copy of the descriptor, so the unpack cannot change the enrolment's own packedData fields.
    BlobData packed = pEnrollment->packedData;
    u32 status = _zelEnrollmentDataUnPack(&packed, &pEnrollment->subId, &pEnrollment->userId, &pEnrollment->tuid,
                                          nullptr, &templateData);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("_zelEnrollmentDataUnPack failed (%d)", (int)status);
        return status;
    }
    if (makeTemplate == 1) {
        status = pDef->iface.pfnDeserializeTemplate(nullptr, templateData.pData, templateData.length, phTemplate);
        if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("Template deserialize failed (%d)", (int)status);
    }
    _zelBlobFree(&templateData);
    return status;
}

}  // namespace

// Appends nodes to pList in enrolment order. After a failure partway, the nodes already appended
// stay in pList and the caller must clear it; the node being built is freed at out.
u32 _zelTemplateCacheBuildList(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments,
                               ZelTemplateCacheNode* pList, u32 makeTemplates) {
    ZEL_TRACE();
    if (pEnrollments == nullptr) {
        ZEL_LOG_WARNING("Invalid enrollments pointer!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (count == 0) {
        ZEL_LOG_ERROR("Invalid nEnrollments parameter");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Every enrolment is checked before anything is built.
    for (u32 i = 0; i < count; ++i) {
        const ZelEnrollment* pEnrollment = &pEnrollments[i];
        if (!isNonEmpty(&pEnrollment->packedData)) {
            ZEL_LOG_WARNING("Null enrollmentData is received.");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        if (!isNonEmpty(&pEnrollment->subId)) {
            ZEL_LOG_WARNING("Null subId is received.");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        if (!isNonEmpty(&pEnrollment->userId)) {
            ZEL_LOG_WARNING("Null enrollmentId is received.");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
        if (!isNonEmpty(&pEnrollment->tuid)) {
            ZEL_LOG_WARNING("Null tuid is received.");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
    }
    // A failure here is only a warning and the build goes on; the context is released at out on
    // every path past this point.
    u32 status = palSecureCtxCache();
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palSecureCtxCache failed (%d)", (int)status);

    const VumModuleDef* pDef = _zelVumGetModuleDef(ZEL_MODULE_SELECTOR);
    ZelTemplateCacheNode* pNode = nullptr;
    if (pDef == nullptr) {
        ZEL_LOG_ERROR("vumGetModuleDef failed");
        status = KRO_RESULT_GEN_NULL_POINTER;
        goto out;
    }
    status = KRO_RESULT_OK;
    for (u32 i = 0; i < count; ++i) {
        pNode = static_cast<ZelTemplateCacheNode*>(PAL_MEM_ALLOC(sizeof(ZelTemplateCacheNode)));
        if (pNode == nullptr) {
            ZEL_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
            goto out;
        }
        palMemSet(pNode, 0, sizeof(*pNode));
        listInit(pNode);
        status = _zelBlobDup(pEnrollments[i].tuid.pData, pEnrollments[i].tuid.length, &pNode->tuid);
        if (status != KRO_RESULT_OK) goto out;
        status = _zelTemplateCacheLoadEntry(hDevice, pDef, nullptr, nullptr, &pEnrollments[i], &pNode->hTemplate,
                                            makeTemplates);
        if (status != KRO_RESULT_OK) goto out;
        // A node is appended only once it is complete; clearing pNode tells out that nothing is
        // left to free.
        listAppend(pList, pNode);
        pNode = nullptr;
    }

out:
    palSecureCtxRelease();
    if (pNode != nullptr) freeNode(pDef, pNode);
    return status;
}

// Returns 1 and the handle of the earliest cached node for that TUID, else 0 with *phTemplate
// untouched. The handle stays owned by the cache and is gone after the next clear.
u32 _zelTemplateCacheFind(ZelRemoteDevice* pRemote, const BlobData* pTuid, MisTemplate** phTemplate) {
    for (ZelTemplateCacheNode* pNode = pRemote->cacheList.next; pNode != &pRemote->cacheList; pNode = pNode->next) {
        if (_zelBlobEqual(&pNode->tuid, pTuid)) {
            *phTemplate = pNode->hTemplate;
            return 1;
        }
    }
    return 0;
}

// Nothing is freed when the module definition cannot be found.
u32 _clearTplList(ZelTemplateCacheNode* pList) {
    const VumModuleDef* pDef = _zelVumGetModuleDef(ZEL_MODULE_SELECTOR);
    if (pDef == nullptr) {
        ZEL_LOG_ERROR("vumGetModuleDef failed");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    while (pList->next != pList) {
        ZelTemplateCacheNode* pNode = pList->next;
        listUnlink(pNode);
        freeNode(pDef, pNode);
    }
    return KRO_RESULT_OK;
}

u32 _zelTemplateCacheClear(ZelRemoteDevice* pRemote) {
    u32 status = _clearTplList(&pRemote->cacheList);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("_clearTplList failed (%d)", (int)status);
        return status;
    }
    // The count is reset only after every node was freed.
    pRemote->cacheCount = 0;
    return KRO_RESULT_OK;
}

// All or nothing: the device cache grows by count only when every enrolment became a node. TUIDs
// already cached are not checked, so a repeat adds another node.
u32 zelCacheTemplates(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    ZelTemplateCacheNode local;
    palMemSet(&local, 0, sizeof(local));
    listInit(&local);
    u32 status = _zelTemplateCacheBuildList(hDevice, count, pEnrollments, &local, 1);
    if (status == KRO_RESULT_OK) {
        while (local.next != &local) {
            ZelTemplateCacheNode* pNode = local.next;
            listUnlink(pNode);
            listAppend(&pRemote->cacheList, pNode);
        }
        pRemote->cacheCount += count;
    }
    // Frees the partial nodes after a failure; after a success local is already empty.
    _clearTplList(&local);
    return status;
}

u32 zelTemplateCacheCleanup(ZelDevice* hDevice) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return _zelTemplateCacheClear(hDevice->pRemoteDevice);
}

// Writes each enrolment's TUID into the caller's buffers in order, making no templates and caching
// nothing. pTuids must hold count non-empty buffers; count 0 passes these checks and is then
// refused by the build.
u32 zelCacheTuidList(ZelDevice* hDevice, u32 count, ZelEnrollment* pEnrollments, BlobData* pTuids) {
    ZEL_TRACE();
    if (hDevice == nullptr || hDevice->pRemoteDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTuids == nullptr) {
        ZEL_LOG_WARNING("Invalid enrollments pointer!\n");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    for (u32 i = 0; i < count; ++i) {
        if (!isNonEmpty(&pTuids[i])) {
            ZEL_LOG_WARNING("Null pTuid data is received.");
            return KRO_RESULT_GEN_BAD_PARAM;
        }
    }
    ZelTemplateCacheNode local;
    palMemSet(&local, 0, sizeof(local));
    listInit(&local);
    u32 status = _zelTemplateCacheBuildList(hDevice, count, pEnrollments, &local, 0);
    if (status == KRO_RESULT_OK) {
        // Every buffer must hold its TUID before any is written.
        u32 i = 0;
        // Example: with three buffers where only the second is too short, its length becomes the
        // needed size, the others keep theirs, and the second loop copies nothing.
        for (ZelTemplateCacheNode* pNode = local.next; pNode != &local; pNode = pNode->next, ++i) {
            if (pTuids[i].length < pNode->tuid.length) {
                pTuids[i].length = pNode->tuid.length;
                status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
            }
        }
        i = 0;
        for (ZelTemplateCacheNode* pNode = local.next; status == KRO_RESULT_OK && pNode != &local;
             pNode = pNode->next, ++i) {
            palMemCpy(pTuids[i].pData, pNode->tuid.pData, pNode->tuid.length);
            pTuids[i].length = pNode->tuid.length;
        }
    }
    _clearTplList(&local);
    return status;
}
