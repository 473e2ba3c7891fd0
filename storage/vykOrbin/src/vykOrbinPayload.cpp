// The bytes the module keeps in the sensor: enrolment payloads (tags 0-3) and
// property payloads (tags 4 and 5), both tag-value containers; the search for a
// property among the payloads of a parent (with the second read that every value to be
// deleted must pass, _valueReadAgain), its replacement and deletion, and the
// common-property user container.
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

// Whether the container holds an item with the tag and at least one byte in it.
bool _hasItem(PalTagValContainer* pContainer, u16 tag) {
    u32 length = 0;
    return palTagValGetByteDataProperty(pContainer, tag, 1, &length, nullptr) == KRO_RESULT_OK && length != 0;
}

// Sorts payload bytes by the tags they hold; an enrolment payload under a template
// must name that template's id as its TUID.
PayloadKind _classify(const BlobData& data, const u8* pTemplateId) {
    if (data.length == 0) return PayloadKind::Damaged;
    PalTagValContainer* pContainer = nullptr;
    if (_parseByRef(&data, &pContainer) != KRO_RESULT_OK) return PayloadKind::Damaged;
    const bool enrolment[3] = {_hasItem(pContainer, TAG_TUID), _hasItem(pContainer, TAG_EID),
                               _hasItem(pContainer, TAG_SUB_ID)};
    const bool property[2] = {_hasItem(pContainer, TAG_PROPERTY_ID), _hasItem(pContainer, TAG_PROPERTY_DATA)};
    PayloadKind kind = PayloadKind::Damaged;
    if (enrolment[0] && enrolment[1] && enrolment[2] && !property[0] && !property[1]) {
        kind = PayloadKind::Enrollment;
        if (pTemplateId != nullptr) {
            BlobData tuid = {0, nullptr};
            if (_copyItem(pContainer, TAG_TUID, &tuid) != KRO_RESULT_OK || tuid.length != VYK_OBJECT_ID_SIZE ||
                memcmp(tuid.pData, pTemplateId, VYK_OBJECT_ID_SIZE) != 0)
                kind = PayloadKind::Damaged;
            blobFree(&tuid);
        }
    } else if (property[0] && property[1] && !enrolment[0] && !enrolment[1] && !enrolment[2]) {
        kind = PayloadKind::Property;
    }
    palTagValContainerUninit(pContainer);
    return kind;
}

// One read of a payload listed under the parent: 0 with its data and kind (Damaged for
// an info that names more data than the module reads; Elsewhere for one whose info
// names another parent, or that the sensor does not hold: "no such object", 111), or
// the failed exchange's result.
u32 _readPayloadOnce(OrbinStorageContext* pContext, const u8* pObjectId, const u8* pParentId, bool underTemplate,
                     BlobData* pData, u32* pOversize, PayloadKind* pKind) {
    ObjectInfoSeen seen;
    u32 result = orbinCmdGetObjectData(pContext, DB2_OBJ_PAYLOAD, pObjectId, pData, &seen);
    *pOversize = seen.oversize;
    if (result == KRO_RESULT_GEN_BAD_PARAM ||
        (seen.hasParent && memcmp(seen.parent, pParentId, VYK_OBJECT_ID_SIZE) != 0)) {
        VYK_LOG_WARNING("Payload %s is not held under %s, where its list names it.", IdText(pObjectId).text,
                        IdText(pParentId).text);
        blobFree(pData);
        *pKind = PayloadKind::Elsewhere;
        return KRO_RESULT_OK;
    }
    if (result != KRO_RESULT_OK && seen.oversize == 0) return result;
    *pKind = seen.oversize != 0 ? PayloadKind::Damaged : _classify(*pData, underTemplate ? pParentId : nullptr);
    return KRO_RESULT_OK;
}

}  // namespace

IdText::IdText(const u8* pId) {
    static const char kDigits[] = "0123456789abcdef";
    for (u32 i = 0; i < VYK_OBJECT_ID_SIZE; ++i) {
        text[2 * i] = kDigits[pId[i] >> 4];
        text[2 * i + 1] = kDigits[pId[i] & 0x0F];
    }
    text[2 * VYK_OBJECT_ID_SIZE] = '\0';
}

u32 readPayload(OrbinStorageContext* pContext, const u8* pObjectId, const u8* pParentId, bool underTemplate,
                BlobData* pData, PayloadKind* pKind) {
    *pKind = PayloadKind::Damaged;
    BlobData reads[2] = {{0, nullptr}, {0, nullptr}};
    u32 oversize[2] = {0, 0};
    PayloadKind kinds[2] = {PayloadKind::Damaged, PayloadKind::Damaged};
    u32 result = KRO_RESULT_OK;
    u32 taken = 2;  // the read handed out; 2: none
    for (u32 i = 0; i < 2 && taken == 2 && result == KRO_RESULT_OK; ++i) {
        result =
            _readPayloadOnce(pContext, pObjectId, pParentId, underTemplate, &reads[i], &oversize[i], &kinds[i]);
        if (result != KRO_RESULT_OK) break;
        if (kinds[i] != PayloadKind::Damaged) {
            taken = i;
        } else if (i == 0) {
            VYK_LOG_WARNING("Payload %s cannot be used: it is read once more.", IdText(pObjectId).text);
        }
    }
    if (result == KRO_RESULT_OK && taken == 2) {
        if (oversize[0] != oversize[1] || !_vykOrbinBlobEqual(&reads[0], &reads[1])) {
            VYK_LOG_ERROR("Payload %s was read two different ways, neither usable: the replies are damaged.",
                          IdText(pObjectId).text);
            result = KRO_RESULT_SENSOR_MALFUNCTIONED;
        } else {
            VYK_LOG_WARNING("Payload %s is damaged on the sensor: it is passed over.", IdText(pObjectId).text);
        }
    }
    if (result == KRO_RESULT_OK && taken != 2) {
        blobFree(pData);
        *pData = reads[taken];
        reads[taken] = {0, nullptr};
        *pKind = kinds[taken];
    }
    blobFree(&reads[0]);
    blobFree(&reads[1]);
    return result;
}

PayloadWalk::~PayloadWalk() {
    if (pList != nullptr) PAL_MEM_FREE(pList);
}

u32 walkPayloads(OrbinStorageContext* pContext, const u8* pParentId, bool underTemplate,
                 const std::function<bool(const u8* pId)>& wanted,
                 const std::function<u32(const u8* pId, PayloadKind kind, BlobData* pData, bool* pStop)>& visit,
                 const std::function<void()>& restart, PayloadWalk* pWalk) {
    for (u32 attempt = 0; attempt < 2; ++attempt) {
        if (pWalk->pList != nullptr) PAL_MEM_FREE(pWalk->pList);
        pWalk->pList = nullptr;
        pWalk->listFailed = false;
        u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_PAYLOAD, pParentId, &pWalk->pList);
        if (result != KRO_RESULT_OK) {
            pWalk->listFailed = true;
            return result;
        }
        bool stop = false;
        bool elsewhere = false;
        const u32 count = pWalk->count();
        for (u32 i = 0; i < count && !stop && !elsewhere && result == KRO_RESULT_OK; ++i) {
            const u8* pId = objectListId(pWalk->pList, i);
            if (wanted && !wanted(pId)) continue;
            BlobData data = {0, nullptr};
            PayloadKind kind = PayloadKind::Damaged;
            result = readPayload(pContext, pId, pParentId, underTemplate, &data, &kind);
            if (result == KRO_RESULT_OK && kind == PayloadKind::Elsewhere) elsewhere = true;
            if (result == KRO_RESULT_OK && !elsewhere) result = visit(pId, kind, &data, &stop);
            blobFree(&data);
        }
        if (result != KRO_RESULT_OK || !elsewhere) return result;
        restart();
        if (attempt == 0) {
            VYK_LOG_WARNING("The payloads listed under %s are not all held there: they are listed once more.",
                            IdText(pParentId).text);
        }
    }
    VYK_LOG_ERROR("The payloads listed under %s are not all held there, twice: nothing is read, written or deleted.",
                  IdText(pParentId).text);
    return KRO_RESULT_SENSOR_MALFUNCTIONED;
}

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
PropertyMatches::~PropertyMatches() { clear(); }

void PropertyMatches::clear() {
    listed.clear();
    parents.clear();
    objects.clear();
    blobFree(&firstData);
}

namespace {

// The second read of a payload that one read showed as a value of the property. The
// module deletes a payload as a value of a property only when two reads of it agree
// that it holds the property id: one changed byte of a reply can make the payload of
// another property, or an enrolment's, read as one. *pHolds when this read shows it
// again; otherwise the payload stays, with a warning naming it (one the sensor no
// longer holds where it was listed is not deleted either). A failed exchange answers
// its failure.
u32 _valueReadAgain(OrbinStorageContext* pContext, PropertyParent parent, const u8* pParentId, const u8* pObjectId,
                    const BlobData* pPropertyId, bool* pHolds) {
    *pHolds = false;
    BlobData data = {0, nullptr};
    PayloadKind kind = PayloadKind::Damaged;
    u32 result = readPayload(pContext, pObjectId, pParentId, parent == PropertyParent::Template, &data, &kind);
    if (result == KRO_RESULT_OK && kind == PayloadKind::Property) {
        BlobData id = {0, nullptr};
        *pHolds = deserializeProperty(&data, &id, nullptr) == KRO_RESULT_OK && blobHasData(&id) &&
                  _vykOrbinBlobEqual(&id, pPropertyId);
        blobFree(&id);
    }
    blobFree(&data);
    if (result == KRO_RESULT_OK && kind == PayloadKind::Elsewhere) {
        VYK_LOG_WARNING("Payload %s read as a value of the property is no longer held where it was listed: nothing "
                        "is deleted.",
                        IdText(pObjectId).text);
    } else if (result == KRO_RESULT_OK && !*pHolds) {
        VYK_LOG_WARNING("Payload %s read as a value of the property, but not when read again: it stays.",
                        IdText(pObjectId).text);
    }
    return result;
}

// The matches under one parent, in list order, added to *pMatches, and the payloads its
// list names to pMatches->listed. *pDone when the search stops at its first match and
// found it.
u32 _findUnder(OrbinStorageContext* pContext, PropertyParent parent, const u8* pParentId,
               const BlobData* pPropertyId, PropertySearch search, PropertyMatches* pMatches, bool* pDone) {
    const bool stopAtFirst = search == PropertySearch::FirstValue;
    const bool wantData = search == PropertySearch::FirstValue;
    IdList objects;
    BlobData firstData = {0, nullptr};
    PayloadWalk walk;
    u32 result = walkPayloads(
        pContext, pParentId, parent == PropertyParent::Template, nullptr,
        [&](const u8* pObjectId, PayloadKind kind, BlobData* pData, bool* pStop) -> u32 {
            // An enrolment payload, or one damaged on the sensor (passed over with a
            // warning): not a property, search on.
            if (kind != PayloadKind::Property) return KRO_RESULT_OK;
            BlobData id = {0, nullptr};
            BlobData value = {0, nullptr};
            u32 found = deserializeProperty(pData, &id, wantData ? &value : nullptr);
            if (found != KRO_RESULT_OK) {
                VYK_LOG_WARNING("Failed to deserialize property %d.", static_cast<int>(found));
                found = KRO_RESULT_OK;
            } else if (blobHasData(&id) && _vykOrbinBlobEqual(&id, pPropertyId)) {
                // A value to be deleted counts only when a second read agrees.
                bool holds = true;
                if (search == PropertySearch::ValuesToDelete)
                    found = _valueReadAgain(pContext, parent, pParentId, pObjectId, pPropertyId, &holds);
                if (found == KRO_RESULT_OK && holds) {
                    found = objects.add(pObjectId);
                    if (found == KRO_RESULT_OK && objects.count == 1) {
                        firstData = value;
                        value = {0, nullptr};
                    }
                    *pStop = stopAtFirst;
                }
            }
            blobFree(&id);
            blobFree(&value);
            return found;
        },
        [&]() {
            objects.clear();
            blobFree(&firstData);
        },
        &walk);
    if (result != KRO_RESULT_OK && walk.listFailed && parent == PropertyParent::Common)
        VYK_LOG_ERROR("orbinCmdGetObjectList failed(%d)", static_cast<int>(result));
    if (result != KRO_RESULT_OK && !walk.listFailed) {
        if (parent == PropertyParent::Template)
            VYK_LOG_WARNING("orbinCmdGetObjectData failed %d.", static_cast<int>(result));
        else
            VYK_LOG_WARNING("orbinCmdGetObjectData failed(%d)", static_cast<int>(result));
    }
    for (u32 i = 0; result == KRO_RESULT_OK && i < walk.count(); ++i)
        result = pMatches->listed.add(objectListId(walk.pList, i));
    for (u32 i = 0; result == KRO_RESULT_OK && i < objects.count; ++i) {
        result = pMatches->parents.add(pParentId);
        if (result == KRO_RESULT_OK) result = pMatches->objects.add(objects.at(i));
    }
    if (result == KRO_RESULT_OK && objects.count != 0) {
        *pDone = stopAtFirst;
        if (!blobHasData(&pMatches->firstData) && pMatches->matchCount() == objects.count) {
            pMatches->firstData = firstData;
            firstData = {0, nullptr};
        }
    }
    blobFree(&firstData);
    return result;
}

}  // namespace

u32 findProperties(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                   const BlobData* pPropertyId, PropertySearch search, PropertyMatches* pMatches) {
    if (parents.count == 0) {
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
    bool done = false;
    u32 result = KRO_RESULT_OK;
    for (u32 i = 0; i < parents.count && !done && result == KRO_RESULT_OK; ++i)
        result = _findUnder(pContext, parent, parents.at(i), pPropertyId, search, pMatches, &done);
    return result;
}

namespace {

// Whether a payload under the parent that was not listed before a write (`before`)
// holds exactly the bytes written: the write was carried out, and *pNewId names it.
// The payload the write's reply names (pReplyId, when given) is taken when it is such a
// payload; otherwise the first one listed.
u32 _newPayloadHolds(OrbinStorageContext* pContext, PropertyParent parent, const u8* pParentId,
                     const PropertyMatches& before, const BlobData& written, bool* pThere, u8* pNewId,
                     const u8* pReplyId = nullptr) {
    *pThere = false;
    PayloadWalk walk;
    return walkPayloads(
        pContext, pParentId, parent == PropertyParent::Template,
        [&before](const u8* pId) { return !before.listed.contains(pId); },
        [&](const u8* pId, PayloadKind kind, BlobData* pData, bool* pStop) -> u32 {
            if (kind != PayloadKind::Property || !_vykOrbinBlobEqual(pData, &written)) return KRO_RESULT_OK;
            const bool named = pReplyId != nullptr && memcmp(pId, pReplyId, VYK_OBJECT_ID_SIZE) == 0;
            if (!*pThere || named) memcpy(pNewId, pId, VYK_OBJECT_ID_SIZE);
            *pThere = true;
            *pStop = named || pReplyId == nullptr;
            return KRO_RESULT_OK;
        },
        [pThere]() { *pThere = false; }, &walk);
}

// Deletes one payload; a failure after the frame went to the sensor is read back: the
// payload is gone exactly when it is no longer listed under its parent.
u32 _deletePayload(OrbinStorageContext* pContext, const char* change, const u8* pParentId, const u8* pObjectId) {
    bool unsure = false;
    u32 result = orbinCmdDeleteObject(pContext, DB2_OBJ_PAYLOAD, pObjectId, &unsure);
    if (result == KRO_RESULT_OK || !unsure) return result;
    return readBackChange(pContext, change, result, [pContext, pParentId, pObjectId](Seen* pSeen, u8*) {
        bool listed = true;
        u32 listResult = objectListed(pContext, DB2_OBJ_PAYLOAD, pParentId, pObjectId, &listed);
        *pSeen = listed ? Seen::NotDone : Seen::Done;
        return listResult;
    });
}

}  // namespace

u32 findPropertiesOrNone(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                         const BlobData* pPropertyId, PropertySearch search, PropertyMatches* pMatches) {
    u32 result = findProperties(pContext, parent, parents, pPropertyId, search, pMatches);
    if (result != KRO_RESULT_OK || pMatches->matchCount() != 0) return result;
    VYK_LOG_WARNING("No property with this id was found: the payloads are read once more.");
    pMatches->clear();
    return findProperties(pContext, parent, parents, pPropertyId, search, pMatches);
}

namespace {

// Deletes every matched payload, the last one first: the first match, the value a get
// answers, goes last, so that a delete that fails part-way leaves the value a get
// answered before. The first failure ends it.
u32 _deleteMatches(OrbinStorageContext* pContext, const PropertyMatches& matches) {
    for (u32 i = matches.matchCount(); i-- > 0;) {
        u32 result = _deletePayload(pContext, "Property delete", matches.parents.at(i), matches.objects.at(i));
        if (result != KRO_RESULT_OK) {
            VYK_LOG_ERROR("orbinCmdDeleteObject failed(%d)", static_cast<int>(result));
            return result;
        }
    }
    return KRO_RESULT_OK;
}

// Whether match `i` of a reading made after a set (`now`) is a value older than the
// set's new payload: listed by the set's first reading (`before`), under another parent
// than the one written to (`pTarget`), or listed ahead of the new payload under it (the
// sensor lists objects in the order it made them). A payload listed after the new one
// was made after this set's write by another host's set, which removes this one: it is
// not older, and it stays.
bool _olderThanNew(const PropertyMatches& now, u32 i, const PropertyMatches& before, const u8* pTarget,
                   const u8* pNewId) {
    const u8* pObject = now.objects.at(i);
    if (memcmp(pObject, pNewId, VYK_OBJECT_ID_SIZE) == 0) return false;
    if (before.listed.contains(pObject)) return true;
    if (memcmp(now.parents.at(i), pTarget, VYK_OBJECT_ID_SIZE) != 0) return true;
    // The first parent's payloads lead `listed`, in list order. Without the new payload
    // in the list (another host's set removed it), no position tells.
    bool objectSeen = false;
    for (u32 at = 0; at < now.listed.count; ++at) {
        if (memcmp(now.listed.at(at), pNewId, VYK_OBJECT_ID_SIZE) == 0) return objectSeen;
        objectSeen = objectSeen || memcmp(now.listed.at(at), pObject, VYK_OBJECT_ID_SIZE) == 0;
    }
    return false;
}

// The second reading after a change. After a delete (pBefore null) every payload with
// the id that is still listed is deleted; after a set, every one older than the new
// payload `pNewId` (_olderThanNew). The change asked for is done when this runs, so a
// second reading that fails is only logged.
u32 _deleteLeftOver(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                    const BlobData* pPropertyId, const PropertyMatches* pBefore, const u8* pNewId) {
    PropertyMatches left;
    u32 result = findProperties(pContext, parent, parents, pPropertyId, PropertySearch::ValuesToDelete, &left);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("The payloads could not be read again after the change (%d); it stands as done.",
                        static_cast<int>(result));
        return KRO_RESULT_OK;
    }
    PropertyMatches others;
    u32 newer = 0;
    for (u32 i = 0; i < left.matchCount() && result == KRO_RESULT_OK; ++i) {
        if (pBefore != nullptr && !_olderThanNew(left, i, *pBefore, parents.at(0), pNewId)) {
            if (memcmp(left.objects.at(i), pNewId, VYK_OBJECT_ID_SIZE) != 0) newer++;
            continue;
        }
        result = others.parents.add(left.parents.at(i));
        if (result == KRO_RESULT_OK) result = others.objects.add(left.objects.at(i));
    }
    if (newer != 0) {
        VYK_LOG_WARNING("%u payloads with the property id were written after this one (another host's set): they "
                        "stay.",
                        newer);
    }
    if (result != KRO_RESULT_OK || others.matchCount() == 0) return result;
    VYK_LOG_WARNING("%u more payloads with the property id were found once the older ones were deleted: they are "
                    "deleted too.",
                    others.matchCount());
    return _deleteMatches(pContext, others);
}

}  // namespace

u32 deleteProperty(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
                   const BlobData* pPropertyId, const PropertyMatches& matches) {
    u32 result = _deleteMatches(pContext, matches);
    if (result == KRO_RESULT_OK) result = _deleteLeftOver(pContext, parent, parents, pPropertyId, nullptr, nullptr);
    return result;
}

u32 replaceProperty(OrbinStorageContext* pContext, PropertyParent parent, const IdList& parents,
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
    const u8* pTarget = parents.at(0);
    PropertyMatches older;
    u8 newId[VYK_OBJECT_ID_SIZE] = {};
    bool newIdRead = false;  // a read of the new payload found it holding the bytes written
    result = findProperties(pContext, parent, parents, pPropertyId, PropertySearch::ValuesToDelete, &older);
    if (result == KRO_RESULT_OK) {
        bool unsure = false;
        result = orbinCmdWriteObject(pContext, DB2_OBJ_PAYLOAD, pTarget, &blob, newId, &unsure);
        if (result != KRO_RESULT_OK && unsure) {
            // Written when a payload under the parent that was not listed before holds
            // the bytes written; two readings must name the same one.
            result = readBackChange(
                pContext, "Property write", result,
                [pContext, parent, pTarget, &older, &blob](Seen* pSeen, u8* pWitness) {
                    bool there = false;
                    u32 read = _newPayloadHolds(pContext, parent, pTarget, older, blob, &there, pWitness);
                    *pSeen = there ? Seen::Done : Seen::NotDone;
                    return read;
                },
                newId);
            newIdRead = result == KRO_RESULT_OK;
        } else if (result == KRO_RESULT_OK) {
            // The reply names the new payload, and the deletes that follow keep that one:
            // the id is checked first. The new payload is one not listed before that
            // holds the bytes written: the one the reply names when it is such a payload
            // (an older value with the same bytes hidden from the first reading is not),
            // else the first listed. A check that cannot tell keeps the reply's id.
            bool there = false;
            u8 found[VYK_OBJECT_ID_SIZE] = {};
            newIdRead = _newPayloadHolds(pContext, parent, pTarget, older, blob, &there, found, newId) ==
                            KRO_RESULT_OK &&
                        there;
            if (newIdRead && memcmp(found, newId, VYK_OBJECT_ID_SIZE) != 0) {
                VYK_LOG_WARNING("The write's reply names payload %s; the payload written is %s.", IdText(newId).text,
                                IdText(found).text);
                memcpy(newId, found, VYK_OBJECT_ID_SIZE);
            }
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
    result = _deleteMatches(pContext, older);
    if (result == KRO_RESULT_OK) result = _deleteLeftOver(pContext, parent, parents, pPropertyId, &older, newId);
    if (result == KRO_RESULT_OK) return KRO_RESULT_OK;
    // An older value may stay beside the new one. The set is done only when two
    // readings agree that none does; when one shows an older value left, the new one
    // is taken away again: the set fails whole and the property keeps the value it had
    // (the older values are deleted last one first, so the one a get answered stays).
    bool olderShown = false;
    const u32 readBack = readBackChange(
        pContext, "Property set", result,
        [&](Seen* pSeen, u8*) {
            PropertyMatches left;
            u32 found = findProperties(pContext, parent, parents, pPropertyId, PropertySearch::ValuesToDelete, &left);
            bool olderLeft = false;
            for (u32 i = 0; found == KRO_RESULT_OK && i < left.matchCount(); ++i)
                olderLeft = olderLeft || _olderThanNew(left, i, older, pTarget, newId);
            *pSeen = olderLeft ? Seen::NotDone : Seen::Done;
            return found;
        },
        nullptr, &olderShown);
    if (readBack == KRO_RESULT_OK) return KRO_RESULT_OK;
    // The new payload goes as a value of the property, so reads of it must agree that it
    // holds the id: one more read after the one that found it, two when only the
    // write's reply named it.
    bool undone = false;
    if (olderShown) {
        bool holds = true;
        for (u32 reads = newIdRead ? 1 : 2; holds && reads-- > 0;) {
            if (_valueReadAgain(pContext, parent, pTarget, newId, pPropertyId, &holds) != KRO_RESULT_OK)
                holds = false;
        }
        undone = holds && _deletePayload(pContext, "Property write undo", pTarget, newId) == KRO_RESULT_OK;
    }
    if (!undone) VYK_LOG_ERROR("The property may hold its old and its new value until its next set or delete.");
    return result;
}

// ---- common-property user container ------------------------------------------------------
namespace {

// One look: every user container whose word is 1, in list order.
u32 _lookForCommonContainers(OrbinStorageContext* pContext, IdList* pContainers) {
    pContainers->clear();
    u8* pList = nullptr;
    u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_USER, kZeroParent, &pList);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("orbinCmdGetObjectList failed (%d)", static_cast<int>(result));
        return result;
    }
    const u32 count = objectListCount(pList);
    for (u32 i = 0; i < count && result == KRO_RESULT_OK; ++i) {
        u32 word = 0;
        result = userContainerWord(pContext, objectListId(pList, i), &word);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_ERROR("orbinCmdGetObjectInfo failed (%d)", static_cast<int>(result));
        } else if (word == 1) {
            result = pContainers->add(objectListId(pList, i));
        }
    }
    PAL_MEM_FREE(pList);
    return result;
}

bool _sameIds(const IdList& a, const IdList& b) {
    return a.count == b.count && (a.count == 0 || memcmp(a.pIds, b.pIds, VYK_OBJECT_ID_SIZE * a.count) == 0);
}

// The common-property containers, in list order, as two looks agree on them. One
// damaged reply (a list that leaves a container out, a user-info reply whose word reads
// 1 for an enrolment's container or not 1 for the common one) makes one look differ
// from the others, and a third look settles which. Three looks that all differ answer
// 202, so that no value is read, written or deleted on a picture the sensor's replies
// do not agree on.
u32 _commonContainers(OrbinStorageContext* pContext, IdList* pContainers) {
    IdList looks[3];
    for (u32 look = 0; look < 3; ++look) {
        u32 result = _lookForCommonContainers(pContext, &looks[look]);
        if (result != KRO_RESULT_OK) return result;
        for (u32 earlier = 0; earlier < look; ++earlier) {
            if (!_sameIds(looks[earlier], looks[look])) continue;
            pContainers->clear();
            pContainers->swap(looks[look]);
            return KRO_RESULT_OK;
        }
        if (look > 0) {
            VYK_LOG_WARNING("The looks for the common-property container disagree (%u and %u found): %s",
                            looks[look - 1].count, looks[look].count,
                            look == 1 ? "it is looked for once more." : "nothing is read, written or deleted.");
        }
    }
    return KRO_RESULT_SENSOR_MALFUNCTIONED;
}

}  // namespace

u32 getCommonPropUsrObjId(OrbinStorageContext* pContext, u32 create, IdList* pContainers) {
    VYK_TRACE_SCOPE();
    if (pContext == nullptr) {
        VYK_LOG_ERROR("hStorage is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pContainers == nullptr) {
        VYK_LOG_ERROR("pCmnPropUsrObjId is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 result = _commonContainers(pContext, pContainers);
    if (result != KRO_RESULT_OK || pContainers->count != 0) return result;
    if (create != 1) return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;

    VYK_LOG_STATUS("creating common property user object");
    u8 created[VYK_OBJECT_ID_SIZE] = {};
    u8 word[4] = {1, 0, 0, 0};
    const BlobData userData = {sizeof(word), word};
    bool unsure = false;
    result = orbinCmdWriteObject(pContext, DB2_OBJ_USER, kZeroParent, &userData, created, &unsure);
    if (result != KRO_RESULT_OK && unsure) {
        // Written exactly when a common-property container is listed now (there was
        // none before); two readings must name the same first one. The containers used
        // are those of the listing below, which follows this read-back.
        result = readBackChange(
            pContext, "Common property container write", result,
            [pContext](Seen* pSeen, u8* pWitness) {
                IdList found;
                u32 listed = _commonContainers(pContext, &found);
                *pSeen = found.count != 0 ? Seen::Done : Seen::NotDone;
                if (found.count != 0) memcpy(pWitness, found.at(0), VYK_OBJECT_ID_SIZE);
                return listed;
            },
            created);
    }
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("orbinCmdWriteObject failed(%d)", static_cast<int>(result));
        return result;
    }
    // Listed again, so that a container that both looks missed is still the first one;
    // the id the write's reply named, or that the read-back's readings agreed on, serves
    // only when this list finds none.
    result = _commonContainers(pContext, pContainers);
    if (result == KRO_RESULT_OK && pContainers->count == 0) result = pContainers->add(created);
    return result;
}

}  // namespace vyk
