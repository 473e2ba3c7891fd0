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

namespace {

// The template a property operation works under, as the one parent of its search.
u32 _templateParent(const BlobData* pTuid, vyk::IdList* pParents) { return pParents->add(pTuid->pData); }

}  // namespace

u32 vykOrbinSetTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                BlobData* pData) {
    VYK_TRACE_SCOPE();
    u32 result = _checkTemplateArgs(TemplateOp::Set, hStorage, pTuid, pPropertyId, pData);
    if (result != KRO_RESULT_OK) return result;
    vyk::countsStale(hStorage);
    vyk::IdList parents;
    result = _templateParent(pTuid, &parents);
    if (result != KRO_RESULT_OK) return result;
    return vyk::replaceProperty(hStorage, vyk::PropertyParent::Template, parents, pPropertyId, pData);
}

u32 vykOrbinGetTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId,
                                BlobData* pData) {
    VYK_TRACE_SCOPE();
    u32 result = _checkTemplateArgs(TemplateOp::Get, hStorage, pTuid, pPropertyId, pData);
    if (result != KRO_RESULT_OK) return result;
    vyk::countsStale(hStorage);
    vyk::IdList parents;
    vyk::PropertyMatches matches;
    result = _templateParent(pTuid, &parents);
    if (result == KRO_RESULT_OK)
        result = vyk::findPropertiesOrNone(hStorage, vyk::PropertyParent::Template, parents, pPropertyId,
                                           vyk::PropertySearch::FirstValue, &matches);
    if (result != KRO_RESULT_OK) return result;
    if (matches.matchCount() == 0) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    _handOut(&matches.firstData, pData);
    return KRO_RESULT_OK;
}

u32 vykOrbinDeleteTemplateProperty(OrbinStorageContext* hStorage, BlobData* pTuid, BlobData* pPropertyId) {
    VYK_TRACE_SCOPE();
    u32 result = _checkTemplateArgs(TemplateOp::Delete, hStorage, pTuid, pPropertyId, nullptr);
    if (result != KRO_RESULT_OK) return result;
    vyk::countsStale(hStorage);
    vyk::IdList parents;
    vyk::PropertyMatches matches;
    result = _templateParent(pTuid, &parents);
    if (result == KRO_RESULT_OK)
        result = vyk::findPropertiesOrNone(hStorage, vyk::PropertyParent::Template, parents, pPropertyId,
                                           vyk::PropertySearch::ValuesToDelete, &matches);
    if (result != KRO_RESULT_OK) return result;
    if (matches.matchCount() == 0) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    return vyk::deleteProperty(hStorage, vyk::PropertyParent::Template, parents, pPropertyId, matches);
}

// Common properties. More than one common-property container can exist (two hosts
// creating one at the same moment): a set writes into the first listed and removes
// every other value of the id from all of them, a delete removes every value of the
// id, and a get reads the first value listed, container by container. So a get
// always reads what the last set or delete answered.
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
    vyk::IdList containers;
    result = vyk::getCommonPropUsrObjId(hStorage, 1, &containers);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("_GetCommonPropUsrObjId failed(%d)", static_cast<int>(result));
        return result;
    }
    return vyk::replaceProperty(hStorage, vyk::PropertyParent::Common, containers, pPropertyId, pData);
}

namespace {

// Get and delete: the containers (never created) and the matches with the id.
u32 _orbinFindCommonProperty(OrbinStorageContext* hStorage, BlobData* pPropertyId, vyk::PropertySearch search,
                             vyk::IdList& containers, vyk::PropertyMatches* pMatches) {
    vyk::countsStale(hStorage);
    u32 result = vyk::getCommonPropUsrObjId(hStorage, 0, &containers);
    if (result != KRO_RESULT_OK) {
        if (result != KRO_RESULT_GEN_OBJECT_DOESNT_EXIST)
            VYK_LOG_ERROR("_GetCommonPropUsrObjId failed(%d)", static_cast<int>(result));
        return result;
    }
    result = vyk::findPropertiesOrNone(hStorage, vyk::PropertyParent::Common, containers, pPropertyId, search,
                                       pMatches);
    if (result == KRO_RESULT_OK && pMatches->matchCount() == 0) result = KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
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
    vyk::IdList containers;
    vyk::PropertyMatches matches;
    u32 result = _orbinFindCommonProperty(hStorage, pPropertyId, vyk::PropertySearch::FirstValue, containers, &matches);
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
    vyk::IdList containers;
    vyk::PropertyMatches matches;
    u32 result = _orbinFindCommonProperty(hStorage, pPropertyId, vyk::PropertySearch::ValuesToDelete, containers,
                                          &matches);
    if (result != KRO_RESULT_OK) return result;
    return vyk::deleteProperty(hStorage, vyk::PropertyParent::Common, containers, pPropertyId, matches);
}
