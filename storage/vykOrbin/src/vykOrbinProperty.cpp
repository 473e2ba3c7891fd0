// Template properties (payload objects under the template named by a TUID) and
// common properties (payload objects under the common-property user container).
// A set replaces: the new object is written first and every older object with the
// same id is deleted afterwards. Each operation reads the sensor's counts afresh
// before its first object list (another host may have changed the database since
// the last operation).
#include "vykOrbinPriv.h"

namespace {

// Hands the module buffer of *pFrom to the caller's blob (old caller data freed).
void _handOut(BlobData* pFrom, BlobData* pTo) {
    if (pTo->length != 0 && pTo->pData != nullptr) PAL_MEM_FREE(pTo->pData);
    *pTo = *pFrom;
    pFrom->length = 0;
    pFrom->pData = nullptr;
}

enum class TemplateOp { Get, Set, Delete };

// The common checks of the three template-property operations, in their order.
u32 _checkTemplateArgs(TemplateOp op, OrbinStorageContext* hStorage, const BlobData* pTuid,
                       const BlobData* pPropertyId, const BlobData* pData) {
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTuid == nullptr) {
        VYK_LOG_ERROR("Tuid is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPropertyId == nullptr) {
        VYK_LOG_ERROR("Property id is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (op != TemplateOp::Delete && pData == nullptr) {
        VYK_LOG_ERROR("Property data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!vyk::blobHasData(pTuid)) {
        VYK_LOG_ERROR("Tuid data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pTuid->length != VYK_TUID_SIZE) {
        VYK_LOG_ERROR("Invalid Tuid length %u", pTuid->length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!vyk::blobHasData(pPropertyId)) {
        VYK_LOG_ERROR("PropertyID data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (op == TemplateOp::Set && !vyk::blobHasData(pData)) {
        VYK_LOG_ERROR("PropertyData data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (op != TemplateOp::Set && pPropertyId->length != 4) {
        VYK_LOG_ERROR("unsupported property id length");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_OK;
}

}  // namespace

u32 vykOrbinSetTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                BlobData* pData) {
    VYK_TRACE_SCOPE();
    u32 result = _checkTemplateArgs(TemplateOp::Set, hStorage, pTuid, pPropertyId, pData);
    if (result != KRO_RESULT_OK) return result;
    vyk::countsStale(hStorage);
    return vyk::replaceProperty(hStorage, vyk::PropertyParent::Template, pTuid->pData, pPropertyId, pData);
}

u32 vykOrbinGetTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                BlobData* pData) {
    VYK_TRACE_SCOPE();
    u32 result = _checkTemplateArgs(TemplateOp::Get, hStorage, pTuid, pPropertyId, pData);
    if (result != KRO_RESULT_OK) return result;
    vyk::countsStale(hStorage);
    vyk::PropertyMatches matches;
    result = vyk::findProperties(hStorage, vyk::PropertyParent::Template, pTuid->pData, pPropertyId, true, true,
                                 &matches);
    if (result != KRO_RESULT_OK) return result;
    if (matches.matchCount == 0) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    _handOut(&matches.firstData, pData);
    return KRO_RESULT_OK;
}

u32 vykOrbinDeleteTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId) {
    VYK_TRACE_SCOPE();
    u32 result = _checkTemplateArgs(TemplateOp::Delete, hStorage, pTuid, pPropertyId, nullptr);
    if (result != KRO_RESULT_OK) return result;
    vyk::countsStale(hStorage);
    vyk::PropertyMatches matches;
    result = vyk::findProperties(hStorage, vyk::PropertyParent::Template, pTuid->pData, pPropertyId, false, false,
                                 &matches);
    if (result != KRO_RESULT_OK) return result;
    if (matches.matchCount == 0) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    return vyk::deleteMatchedProperties(hStorage, matches);
}

u32 vykOrbinSetCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId, BlobData* pData) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_INVALID;
    }
    // Refuse a bad id or data before the container is created for it.
    BlobData probe = {0, nullptr};
    u32 result = vyk::serializeProperty(pPropertyId, pData, &probe);
    vyk::blobFree(&probe);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("_serializeProperty failed(%d)", static_cast<int>(result));
        return result;
    }
    vyk::countsStale(hStorage);
    u8 containerId[VYK_OBJECT_ID_SIZE];
    result = vyk::getCommonPropUsrObjId(hStorage, 1, containerId);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("_GetCommonPropUsrObjId failed(%d)", static_cast<int>(result));
        return result;
    }
    return vyk::replaceProperty(hStorage, vyk::PropertyParent::Common, containerId, pPropertyId, pData);
}

namespace {

// Get and delete: the container (never created) and the matches with the id.
u32 _orbinFindCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId, bool stopAtFirst, bool wantData,
                vyk::PropertyMatches* pMatches) {
    vyk::countsStale(hStorage);
    u8 containerId[VYK_OBJECT_ID_SIZE];
    u32 result = vyk::getCommonPropUsrObjId(hStorage, 0, containerId);
    if (result != KRO_RESULT_OK) {
        if (result != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST)
            VYK_LOG_ERROR("_GetCommonPropUsrObjId failed(%d)", static_cast<int>(result));
        return result;
    }
    result = vyk::findProperties(hStorage, vyk::PropertyParent::Common, containerId, pPropertyId, stopAtFirst,
                                 wantData, pMatches);
    if (result == KRO_RESULT_OK && pMatches->matchCount == 0) result = KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    if (result != KRO_RESULT_OK) VYK_LOG_ERROR("_orbinFindCommonProperty failed(%d)", static_cast<int>(result));
    return result;
}

}  // namespace

u32 vykOrbinGetCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId, BlobData* pData) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    if (pData == nullptr) {
        VYK_LOG_ERROR("Property data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    vyk::PropertyMatches matches;
    u32 result = _orbinFindCommonProperty(hStorage, pPropertyId, true, true, &matches);
    if (result != KRO_RESULT_OK) return result;
    _handOut(&matches.firstData, pData);
    return KRO_RESULT_OK;
}

u32 vykOrbinDeleteCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId) {
    VYK_TRACE_SCOPE();
    if (hStorage == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_ERROR;
    }
    vyk::PropertyMatches matches;
    u32 result = _orbinFindCommonProperty(hStorage, pPropertyId, false, false, &matches);
    if (result != KRO_RESULT_OK) return result;
    return vyk::deleteMatchedProperties(hStorage, matches);
}
