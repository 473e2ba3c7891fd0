// The bytes the module keeps in the sensor: enrolment payloads (tags 0-3) and
// property payloads (tags 4 and 5), both tag-value containers; the search for a
// property among the payloads of a parent, its replacement, and the common-property
// user container.
#include <cstring>

#include "kroBytes.h"
#include "palTagVal.h"
#include "vykOrbinPriv.h"

namespace vyk {
namespace {

enum : u16 {
    TAG_TUID = 0,
    TAG_EID = 1,
    TAG_SUB_ID = 2,
    TAG_ADDITIONAL_TEMPLATE_DATA = 3,
    TAG_PROPERTY_ID = 4,
    TAG_PROPERTY_DATA = 5,
};

const u8 kZeroParent[VYK_OBJECT_ID_SIZE] = {};

// Container to blob: size query, allocation, serialisation.
u32 _containerToBlob(PalTagValContainer* pContainer, BlobData* pOut) {
    u32 size = 0;
    u32 result = palTagValGetContainerDataAsBlob(pContainer, &size, nullptr);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValGetContainerDataAsBlob failed with return value %d", static_cast<int>(result));
        return result;
    }
    pOut->length = 0;
    pOut->pData = nullptr;
    if (size == 0) return KRO_RESULT_OK;
    u8* pBytes = static_cast<u8*>(PAL_MEM_ALLOC(size));
    if (pBytes == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    result = palTagValGetContainerDataAsBlob(pContainer, &size, pBytes);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValGetContainerDataAsBlob failed with return value %d", static_cast<int>(result));
        PAL_MEM_FREE(pBytes);
        return result;
    }
    pOut->length = size;
    pOut->pData = pBytes;
    return KRO_RESULT_OK;
}

// Copies the first item with the tag into *pOut (its old data freed). A missing tag
// leaves *pOut untouched and is not an error.
u32 _copyItem(PalTagValContainer* pContainer, u16 tag, BlobData* pOut) {
    if (pOut == nullptr) return KRO_RESULT_OK;
    u32 length = 0;
    u32 result = palTagValGetByteDataProperty(pContainer, tag, 1, &length, nullptr);
    if (result == KRO_RESULT_GEN_OBJECT_DOESNT_EXIST) return KRO_RESULT_OK;
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValGetByteDataProperty is failed with: %d", static_cast<int>(result));
        return result;
    }
    u8* pBytes = nullptr;
    if (length != 0) {
        pBytes = static_cast<u8*>(PAL_MEM_ALLOC(length));
        if (pBytes == nullptr) {
            VYK_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        result = palTagValGetByteDataProperty(pContainer, tag, 1, &length, pBytes);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("palTagValGetByteDataProperty is failed with: %d", static_cast<int>(result));
            PAL_MEM_FREE(pBytes);
            return result;
        }
    }
    blobFree(pOut);
    pOut->length = length;
    pOut->pData = pBytes;
    return KRO_RESULT_OK;
}

// A container parsed from the blob by reference (items point into the blob).
u32 _parseByRef(const BlobData* pBlob, PalTagValContainer** ppContainer) {
    u32 result = palTagValContainerInit(ppContainer);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValContainerInit is failed with: %d", static_cast<int>(result));
        return result;
    }
    result = palTagValSetBlobAsContainerDataByRef(*ppContainer, pBlob->length, pBlob->pData);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValSetBlobAsContainerDataByRef is failed with: %d", static_cast<int>(result));
        palTagValContainerUninit(*ppContainer);
        *ppContainer = nullptr;
    }
    return result;
}

}  // namespace

// ---- enrolment payload ---------------------------------------------------------------
u32 serializePayload(BlobData* pPayload, const BlobData* pUserId, const BlobData* pSubId, const BlobData* pTuid,
                     const BlobData* pAdditionalTemplateData) {
    if (pPayload == nullptr) {
        VYK_LOG_ERROR("hPdContainer is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalTagValContainer* pContainer = nullptr;
    u32 result = palTagValContainerInit(&pContainer);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValContainerInit is failed with: %d", static_cast<int>(result));
        return result;
    }
    if (blobHasData(pTuid)) {
        result = palTagValSetBlobDataProperty(pContainer, TAG_TUID, 1, pTuid->length, pTuid->pData);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("palTagValSetBlobDataProperty is failed to set Tuid: %d", static_cast<int>(result));
            goto done;
        }
    }
    if (blobHasData(pUserId)) {
        result = palTagValSetBlobDataProperty(pContainer, TAG_EID, 1, pUserId->length, pUserId->pData);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("palTagValSetBlobDataProperty is failed to set EID: %d", static_cast<int>(result));
            goto done;
        }
    }
    if (blobHasData(pSubId)) {
        result = palTagValSetBlobDataProperty(pContainer, TAG_SUB_ID, 1, pSubId->length, pSubId->pData);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("palTagValSetBlobDataProperty is failed to set SubId: %d", static_cast<int>(result));
            goto done;
        }
    }
    if (blobHasData(pAdditionalTemplateData)) {
        result = palTagValSetBlobDataProperty(pContainer, TAG_ADDITIONAL_TEMPLATE_DATA, 1,
                                              pAdditionalTemplateData->length, pAdditionalTemplateData->pData);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("palTagValSetBlobDataProperty is failed to set AdditionalTemplateData: %d",
                            static_cast<int>(result));
            goto done;
        }
    }
    result = _containerToBlob(pContainer, pPayload);
done:
    palTagValContainerUninit(pContainer);
    return result;
}

u32 deserializePayload(const BlobData* pPayload, BlobData* pUserId, BlobData* pSubId, BlobData* pTuid,
                       BlobData* pAdditionalTemplateData) {
    if (pPayload == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    PalTagValContainer* pContainer = nullptr;
    u32 result = _parseByRef(pPayload, &pContainer);
    if (result != KRO_RESULT_OK) return result;
    result = _copyItem(pContainer, TAG_EID, pUserId);
    if (result == KRO_RESULT_OK) result = _copyItem(pContainer, TAG_TUID, pTuid);
    if (result == KRO_RESULT_OK) result = _copyItem(pContainer, TAG_SUB_ID, pSubId);
    if (result == KRO_RESULT_OK) result = _copyItem(pContainer, TAG_ADDITIONAL_TEMPLATE_DATA, pAdditionalTemplateData);
    palTagValContainerUninit(pContainer);
    return result;
}

// ---- property payload -------------------------------------------------------------------
u32 serializeProperty(const BlobData* pPropertyId, const BlobData* pPropertyData, BlobData* pPropertyBlob) {
    if (pPropertyId == nullptr) {
        VYK_LOG_ERROR("pPropertyId is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPropertyData == nullptr) {
        VYK_LOG_ERROR("pPropertyData is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPropertyBlob == nullptr) {
        VYK_LOG_ERROR("PropertyBlob is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!blobHasData(pPropertyId)) {
        VYK_LOG_ERROR("property id is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (!blobHasData(pPropertyData)) {
        VYK_LOG_ERROR("property data is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalTagValContainer* pContainer = nullptr;
    u32 result = palTagValContainerInit(&pContainer);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValContainerInit is failed with: %d", static_cast<int>(result));
        return result;
    }
    result = palTagValSetBlobDataProperty(pContainer, TAG_PROPERTY_ID, 1, pPropertyId->length, pPropertyId->pData);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("palTagValSetBlobDataProperty is failed to set property id: %d", static_cast<int>(result));
    } else {
        result = palTagValSetBlobDataProperty(pContainer, TAG_PROPERTY_DATA, 1, pPropertyData->length,
                                              pPropertyData->pData);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("palTagValSetBlobDataProperty is failed to set property data: %d",
                            static_cast<int>(result));
        } else {
            result = _containerToBlob(pContainer, pPropertyBlob);
        }
    }
    palTagValContainerUninit(pContainer);
    return result;
}

u32 deserializeProperty(const BlobData* pPropertyBlob, BlobData* pPropertyId, BlobData* pPropertyData) {
    if (pPropertyBlob == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    PalTagValContainer* pContainer = nullptr;
    u32 result = _parseByRef(pPropertyBlob, &pContainer);
    if (result != KRO_RESULT_OK) return result;
    result = _copyItem(pContainer, TAG_PROPERTY_ID, pPropertyId);
    if (result == KRO_RESULT_OK) result = _copyItem(pContainer, TAG_PROPERTY_DATA, pPropertyData);
    palTagValContainerUninit(pContainer);
    return result;
}

// ---- property search ------------------------------------------------------------------------
PropertyMatches::~PropertyMatches() {
    if (pList != nullptr) PAL_MEM_FREE(pList);
    if (pMatched != nullptr) PAL_MEM_FREE(pMatched);
    blobFree(&firstData);
}

u32 findProperties(OrbinStorageContext* pContext, PropertyParent parent, const u8* pParentId,
                   const BlobData* pPropertyId, bool stopAtFirst, bool wantData, PropertyMatches* pMatches) {
    if (pParentId == nullptr) {
        VYK_LOG_ERROR("pCmnPropUserObjId is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pPropertyId == nullptr) {
        VYK_LOG_ERROR("pPropertyID is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pMatches == nullptr) {
        VYK_LOG_ERROR("pPropertyObjId is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    memcpy(pMatches->parentId, pParentId, VYK_OBJECT_ID_SIZE);
    u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_PAYLOAD, pParentId, &pMatches->pList);
    if (result != KRO_RESULT_OK) {
        if (parent == PropertyParent::Common)
            VYK_LOG_ERROR("orbinCmdGetObjectList failed(%d)", static_cast<int>(result));
        return result;
    }
    u32 count = pMatches->listCount();
    if (count == 0) return KRO_RESULT_OK;
    pMatches->pMatched = static_cast<u8*>(PAL_MEM_ALLOC(count));
    if (pMatches->pMatched == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memset(pMatches->pMatched, 0, count);

    for (u32 i = 0; i < count; ++i) {
        const u8* pObjectId = objectListId(pMatches->pList, i);
        BlobData data = {0, nullptr};
        result = orbinCmdGetObjectData(pContext, DB2_OBJ_PAYLOAD, pObjectId, &data);
        if (result != KRO_RESULT_OK) {
            if (parent == PropertyParent::Template)
                VYK_LOG_WARNING("orbinCmdGetObjectData failed %d.", static_cast<int>(result));
            else
                VYK_LOG_WARNING("orbinCmdGetObjectData failed(%d)", static_cast<int>(result));
            blobFree(&data);
            return result;
        }
        BlobData id = {0, nullptr};
        BlobData value = {0, nullptr};
        u32 unpacked = deserializeProperty(&data, &id, wantData ? &value : nullptr);
        blobFree(&data);
        if (unpacked != KRO_RESULT_OK) {
            // An enrolment payload or a damaged object: not a property, search on.
            VYK_LOG_WARNING("Failed to deserialize property %d.", static_cast<int>(unpacked));
            blobFree(&id);
            blobFree(&value);
            continue;
        }
        bool match = blobHasData(&id) && _vykOrbinBlobEqual(&id, pPropertyId);
        blobFree(&id);
        if (!match) {
            blobFree(&value);
            continue;
        }
        pMatches->pMatched[i] = 1;
        if (pMatches->matchCount++ == 0) {
            memcpy(pMatches->firstId, pObjectId, VYK_OBJECT_ID_SIZE);
            pMatches->firstData = value;
            value = {0, nullptr};
        }
        blobFree(&value);
        if (stopAtFirst) break;
    }
    return KRO_RESULT_OK;
}

u32 deleteMatchedProperties(OrbinStorageContext* pContext, const PropertyMatches& matches) {
    u32 count = matches.listCount();
    for (u32 i = 0; i < count; ++i) {
        if (matches.pMatched == nullptr || !matches.pMatched[i]) continue;
        const u8* pObjectId = objectListId(matches.pList, i);
        bool unsure = false;
        u32 result = orbinCmdDeleteObject(pContext, DB2_OBJ_PAYLOAD, pObjectId, &unsure);
        if (result != KRO_RESULT_OK && unsure) {
            // Deleted exactly when the payload is no longer listed under its parent.
            result = readBackChange(pContext, "Property delete", result, [pContext, &matches, pObjectId](bool* pThere) {
                bool listed = true;
                u32 listResult = objectListed(pContext, DB2_OBJ_PAYLOAD, matches.parentId, pObjectId, &listed);
                *pThere = !listed;
                return listResult;
            });
        }
        if (result != KRO_RESULT_OK) {
            VYK_LOG_ERROR("orbinCmdDeleteObject failed(%d)", static_cast<int>(result));
            return result;
        }
    }
    return KRO_RESULT_OK;
}

namespace {

// Whether a payload under the parent that was not listed before a write (`before`)
// holds exactly the bytes written: the write was carried out.
u32 _newPayloadHolds(OrbinStorageContext* pContext, const u8* pParentId, const PropertyMatches& before,
                     const BlobData& written, bool* pThere) {
    *pThere = false;
    u8* pList = nullptr;
    u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_PAYLOAD, pParentId, &pList);
    if (result != KRO_RESULT_OK) return result;
    const u32 count = objectListCount(pList);
    for (u32 i = 0; i < count && !*pThere && result == KRO_RESULT_OK; ++i) {
        const u8* pId = objectListId(pList, i);
        bool known = false;
        for (u32 j = 0; j < before.listCount() && !known; ++j)
            known = memcmp(objectListId(before.pList, j), pId, VYK_OBJECT_ID_SIZE) == 0;
        if (known) continue;
        BlobData data = {0, nullptr};
        result = orbinCmdGetObjectData(pContext, DB2_OBJ_PAYLOAD, pId, &data);
        *pThere = result == KRO_RESULT_OK && _vykOrbinBlobEqual(&data, &written);
        blobFree(&data);
    }
    PAL_MEM_FREE(pList);
    return result;
}

}  // namespace

u32 replaceProperty(OrbinStorageContext* pContext, PropertyParent parent, const u8* pParentId,
                    const BlobData* pPropertyId, const BlobData* pData) {
    BlobData blob = {0, nullptr};
    u32 result = serializeProperty(pPropertyId, pData, &blob);
    if (result != KRO_RESULT_OK) {
        if (parent == PropertyParent::Template)
            VYK_LOG_ERROR("Failed to serialize property %d", static_cast<int>(result));
        else
            VYK_LOG_ERROR("_serializeProperty failed(%d)", static_cast<int>(result));
        return result;
    }
    // The older objects with this id go only after the new one is written, so a
    // failed write leaves the old value in place.
    PropertyMatches older;
    result = findProperties(pContext, parent, pParentId, pPropertyId, false, false, &older);
    if (result == KRO_RESULT_OK) {
        bool unsure = false;
        result = orbinCmdWriteObject(pContext, DB2_OBJ_PAYLOAD, pParentId, &blob, nullptr, &unsure);
        if (result != KRO_RESULT_OK && unsure) {
            result = readBackChange(pContext, "Property write", result, [pContext, pParentId, &older, &blob](bool* pThere) {
                return _newPayloadHolds(pContext, pParentId, older, blob, pThere);
            });
        }
        if (result != KRO_RESULT_OK) {
            if (parent == PropertyParent::Template)
                VYK_LOG_ERROR("Failed to write object %d", static_cast<int>(result));
            else
                VYK_LOG_ERROR("orbinCmdWriteObject failed(%d)", static_cast<int>(result));
        }
    }
    blobFree(&blob);
    if (result != KRO_RESULT_OK) return result;
    return deleteMatchedProperties(pContext, older);
}

// ---- common-property user container ------------------------------------------------------
u32 getCommonPropUsrObjId(OrbinStorageContext* pContext, u32 create, u8* pCmnPropUsrObjId) {
    VYK_TRACE_SCOPE();
    if (pContext == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pCmnPropUsrObjId == nullptr) {
        VYK_LOG_ERROR("pCmnPropUsrObjId is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u8* pList = nullptr;
    u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_USER, kZeroParent, &pList);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("orbinCmdGetObjectList failed (%d)", static_cast<int>(result));
        return result;
    }
    bool found = false;
    u32 count = objectListCount(pList);
    for (u32 i = 0; i < count && !found; ++i) {
        BlobData info = {0, nullptr};
        result = orbinCmdGetObjectInfo(pContext, DB2_OBJ_USER, objectListId(pList, i), &info);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_ERROR("orbinCmdGetObjectInfo failed (%d)", static_cast<int>(result));
            blobFree(&info);
            PAL_MEM_FREE(pList);
            return result;
        }
        if (kro::loadLe32(info.pData + VYK_INFO_USER_DATA_OFFSET) == 1) {
            memcpy(pCmnPropUsrObjId, objectListId(pList, i), VYK_OBJECT_ID_SIZE);
            found = true;
        }
        blobFree(&info);
    }
    PAL_MEM_FREE(pList);
    if (found) return KRO_RESULT_OK;
    if (create != 1) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;

    VYK_LOG_STATUS("creating common property user object");
    u8 word[4] = {1, 0, 0, 0};
    const BlobData userData = {sizeof(word), word};
    bool unsure = false;
    result = orbinCmdWriteObject(pContext, DB2_OBJ_USER, kZeroParent, &userData, pCmnPropUsrObjId, &unsure);
    if (result != KRO_RESULT_OK && unsure) {
        // Written exactly when a common-property container is listed now (there was
        // none before); it then gives its id.
        result = readBackChange(pContext, "Common property container write", result,
                                [pContext, pCmnPropUsrObjId](bool* pThere) {
                                    u32 found = getCommonPropUsrObjId(pContext, 0, pCmnPropUsrObjId);
                                    *pThere = found == KRO_RESULT_OK;
                                    return found == KRO_RESULT_GEN_OBJECT_DOESNT_EXIST ? KRO_RESULT_OK : found;
                                });
    }
    if (result != KRO_RESULT_OK) VYK_LOG_ERROR("orbinCmdWriteObject failed(%d)", static_cast<int>(result));
    return result;
}

}  // namespace vyk
