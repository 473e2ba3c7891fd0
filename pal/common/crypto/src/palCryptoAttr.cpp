// Attribute lists of the ECC handles: typed values kept in a doubly linked list whose
// head lives in a separately allocated cell, at most one attribute per type.
#include "palCrypto.h"
#include "palCryptoInternal.h"
#include "palMem.h"
#include "palRuntime.h"

namespace {

// Attributes may hold key bytes: wipe record and value before they go back.
void attrFree(PalCryptoAttr* attr) {
    if (attr == nullptr) return;
    // The wipe length is the record plus ulValueLen bytes after it, which matches the single block
    // that palCryptoAttrCreate lays out. A null record is ignored.
    palMemWipe(attr, (u32)sizeof(PalCryptoAttr) + attr->ulValueLen);
    PAL_MEM_FREE(attr);
}

// Scans linearly from the head. palCryptoListRemove uses it so that a node from another list is
// left alone rather than unlinked and freed.
bool nodeInList(PalCryptoAttrNode* head, PalCryptoAttrNode* node) {
    for (PalCryptoAttrNode* it = head; it != nullptr; it = it->next)
        if (it == node) return true;
    return false;
}

// Links an already allocated node in front of head and returns it as the new head. It allocates
// nothing, so it cannot fail, and it overwrites whatever the node held before.
PalCryptoAttrNode* pushNode(PalCryptoAttrNode* head, PalCryptoAttrNode* node, PalCryptoAttr* attr) {
    node->next = head;
    node->prev = nullptr;
    node->pAttr = attr;
    if (head != nullptr) head->prev = node;
    return node;
}

}  // namespace

// Reverses the buffer in place by swapping from both ends toward the middle, so {1,2,3} becomes
// {3,2,1}. A null buffer or fewer than two bytes is left as it is.
void palCryptoReverseBytes(u8* pBuffer, u32 length) {
    if (pBuffer == nullptr || length < 2) return;
    for (u32 i = 0, j = length - 1; i < j; ++i, --j) {
        u8 t = pBuffer[i];
        pBuffer[i] = pBuffer[j];
        pBuffer[j] = t;
    }
}

// Builds the record and a copy of the value in one allocation, with the value right after the
// record, so one free releases both. With length 0, pValue is null and nothing is copied. The
// caller owns the result.
u32 palCryptoAttrCreate(u32 type, const void* pValue, u32 length, PalCryptoAttr** ppAttr) {
    if (ppAttr == nullptr || (pValue == nullptr && length != 0)) return KRO_RESULT_GEN_NULL_POINTER;
    // Keeps sizeof(PalCryptoAttr) + length from wrapping around u32 before it is used as the
    // allocation size.
    if (length > 0xFFFFFFFFu - (u32)sizeof(PalCryptoAttr)) return KRO_RESULT_GEN_BAD_PARAM;
    PalCryptoAttr* attr = (PalCryptoAttr*)PAL_MEM_ALLOC((u32)sizeof(PalCryptoAttr) + length);
    if (attr == nullptr) {
        CRYPTO_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    attr->type = type;
    attr->ulValueLen = length;
    attr->pValue = length != 0 ? (void*)(attr + 1) : nullptr;
    if (length != 0) palMemCpy(attr->pValue, pValue, length);
    *ppAttr = attr;
    return KRO_RESULT_OK;
}

// Returns 1 and the first record of that type, or 0 with *ppAttr set to null. The record stays
// owned by the list and must not be freed by the caller. Null arguments return 0 and leave *ppAttr
// untouched.
u32 palCryptoAttrFind(PalCryptoAttrNode** pList, u32 type, PalCryptoAttr** ppAttr) {
    if (pList == nullptr || ppAttr == nullptr) return 0;
    for (PalCryptoAttrNode* it = *pList; it != nullptr; it = it->next) {
        if (it->pAttr != nullptr && it->pAttr->type == type) {
            *ppAttr = it->pAttr;
            return 1;
        }
    }
    *ppAttr = nullptr;
    return 0;
}

// On a null record or a failed node allocation, the old head comes back unchanged and nothing is
// logged. The record is linked by pointer, not copied.
PalCryptoAttrNode* palCryptoListPush(PalCryptoAttrNode* pHead, PalCryptoAttr* pAttr) {
    if (pAttr == nullptr) return pHead;
    PalCryptoAttrNode* node = (PalCryptoAttrNode*)PAL_MEM_ALLOC(sizeof(PalCryptoAttrNode));
    if (node == nullptr) return pHead;
    return pushNode(pHead, node, pAttr);
}

// Unlinks and frees only the node; the record it points to stays with the caller. Returns the head
// to store back, which changes only when the head itself is removed.
PalCryptoAttrNode* palCryptoListRemove(PalCryptoAttrNode* pHead, PalCryptoAttrNode* pNode) {
    if (pHead == nullptr || pNode == nullptr || !nodeInList(pHead, pNode)) return pHead;
    PalCryptoAttrNode* newHead = pHead;
    if (pNode == pHead) {
        newHead = pNode->next;
        if (newHead != nullptr) newHead->prev = nullptr;
    } else {
        pNode->prev->next = pNode->next;
        if (pNode->next != nullptr) pNode->next->prev = pNode->prev;
    }
    PAL_MEM_FREE(pNode);
    return newHead;
}

// On success it takes ownership of pAttr: every existing record of the same type is freed and
// unlinked, then pAttr goes to the front, which keeps at most one record per type. On failure the
// caller still owns pAttr.
u32 palCryptoTemplateSet(PalCryptoAttrNode** pList, PalCryptoAttr* pAttr) {
    if (pList == nullptr || pAttr == nullptr) return KRO_RESULT_GEN_NULL_POINTER;
    // Take the node first, so a failure leaves the list as it was.
    PalCryptoAttrNode* node = (PalCryptoAttrNode*)PAL_MEM_ALLOC(sizeof(PalCryptoAttrNode));
    if (node == nullptr) {
        CRYPTO_LOG_WARNING("Error allocating memory.");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    PalCryptoAttrNode* it = *pList;
    while (it != nullptr) {
        // next is read before the node may be removed, because palCryptoListRemove frees it.
        PalCryptoAttrNode* next = it->next;
        if (it->pAttr != nullptr && it->pAttr->type == pAttr->type) {
            attrFree(it->pAttr);
            *pList = palCryptoListRemove(*pList, it);
        }
        it = next;
    }
    *pList = pushNode(*pList, node, pAttr);
    return KRO_RESULT_OK;
}

// Adds a copy of each of the count records through palCryptoTemplateSet and stops at the first
// failure; copies already added stay in the list. pAttrs is released whatever the outcome, even
// when pList is null.
u32 palCryptoTemplateAdd(PalCryptoAttrNode** pList, PalCryptoAttr* pAttrs, u32 count) {
    u32 status = KRO_RESULT_OK;
    if (pList == nullptr || pAttrs == nullptr) {
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        for (u32 i = 0; i < count && status == KRO_RESULT_OK; ++i) {
            PalCryptoAttr* copy = nullptr;
            status = palCryptoAttrCreate(pAttrs[i].type, pAttrs[i].pValue, pAttrs[i].ulValueLen, &copy);
            if (status != KRO_RESULT_OK) break;
            status = palCryptoTemplateSet(pList, copy);
            // palCryptoTemplateSet did not take the copy, so it is freed here; the failed status
            // then ends the loop.
            if (status != KRO_RESULT_OK) attrFree(copy);
        }
    }
    // The source array is taken over and released: a single entry as
    // palCryptoAttrCreate made it (record and value), or an array of records.
    if (pAttrs != nullptr) {
        if (count == 1)
            attrFree(pAttrs);
        else {
            palMemWipe(pAttrs, (u32)sizeof(PalCryptoAttr) * count);
            PAL_MEM_FREE(pAttrs);
        }
    }
    return status;
}

// Frees every node and its record, then the head cell itself, so pList must not be used
// afterwards. A null pList is accepted.
u32 palCryptoTemplateFree(PalCryptoAttrNode** pList) {
    if (pList == nullptr) return KRO_RESULT_OK;
    PalCryptoAttrNode* it = *pList;
    while (it != nullptr) {
        PalCryptoAttrNode* next = it->next;
        attrFree(it->pAttr);
        PAL_MEM_FREE(it);
        it = next;
    }
    *pList = nullptr;
    PAL_MEM_FREE(pList);
    return KRO_RESULT_OK;
}

namespace {

// A key or curve handle with its attribute list; each missing piece logged.
bool handleListPresent(const PalEccHandle* hObj) {
    // Logs which piece is missing and returns false. It is shared by the attribute accessors and
    // by palCryptoEccGetProvider.
    if (hObj == nullptr) {
        CRYPTO_LOG_ERROR("pLen is NULL.");
        return false;
    }
    if (hObj->templates == nullptr) {
        CRYPTO_LOG_ERROR("hObj->templates is NULL.");
        return false;
    }
    return true;
}

// Checks shared by the attribute setter and getter: handle, list, then value.
u32 attributeChecks(const PalEccHandle* hObj, const void* pValue) {
    if (!handleListPresent(hObj)) return KRO_RESULT_GEN_NULL_POINTER;
    if (pValue == nullptr) {
        CRYPTO_LOG_ERROR("pBlob is NULL.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return KRO_RESULT_OK;
}

}  // namespace

// The value is copied twice: palCryptoAttrCreate makes one record, and palCryptoTemplateAdd stores
// its own copy and frees that record on every path. An existing attribute of the same type is
// replaced.
u32 palCryptoEccSetAttribute(u32 type, PalEccHandle* hObj, u32 length, const void* pValue) {
    u32 status = attributeChecks(hObj, pValue);
    if (status != KRO_RESULT_OK) return status;
    PalCryptoAttr* attr = nullptr;
    status = palCryptoAttrCreate(type, pValue, length, &attr);
    if (status != KRO_RESULT_OK) return status;
    return palCryptoTemplateAdd(hObj->templates, attr, 1);
}

// This is a two-call size query. With *pLen 16 and a stored value of 32 bytes, *pLen becomes 32
// and BUFFER_TOO_SMALL is returned. pValue must still be non-null, because attributeChecks rejects
// a null buffer first.
u32 palCryptoEccGetAttribute(u32 type, PalEccHandle* hObj, u32* pLen, void* pValue) {
    u32 status = attributeChecks(hObj, pValue);
    if (status != KRO_RESULT_OK) return status;
    if (pLen == nullptr) {
        CRYPTO_LOG_ERROR("pLen is NULL.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PalCryptoAttr* attr = nullptr;
    if (!palCryptoAttrFind(hObj->templates, type, &attr)) {
        CRYPTO_LOG_WARNING("Bad Key param.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // *pLen is the output's capacity: never copy more than it holds.
    if (*pLen < attr->ulValueLen) {
        CRYPTO_LOG_WARNING("Output buffer too small.");
        *pLen = attr->ulValueLen;
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    *pLen = attr->ulValueLen;
    if (attr->ulValueLen != 0) palMemCpy(pValue, attr->pValue, attr->ulValueLen);
    return KRO_RESULT_OK;
}

// Returns a pointer into the stored record, not a copy; it stays valid until that attribute is
// replaced or the list is freed. The stored value must be exactly one PalEccCurveParams long.
PalEccCurveParams* palCryptoEccGetDomainParams(PalEccHandle* hObj) {
    if (hObj == nullptr || hObj->templates == nullptr) {
        CRYPTO_LOG_WARNING("Invalid parameter received.");
        return nullptr;
    }
    PalCryptoAttr* attr = nullptr;
    if (!palCryptoAttrFind(hObj->templates, PAL_ATTR_CURVE_PARAMS, &attr) ||
        attr->ulValueLen != sizeof(PalEccCurveParams)) {
        CRYPTO_LOG_WARNING("Failed to load the ECC domain parameters.");
        return nullptr;
    }
    return (PalEccCurveParams*)attr->pValue;
}

// Does the same lookup as for the domain parameters, keyed by PAL_ATTR_PROVIDER, and the returned
// pointer likewise belongs to the list.
PalEccProvider* palCryptoEccGetProvider(PalEccHandle* hObj) {
    if (!handleListPresent(hObj)) return nullptr;
    PalCryptoAttr* attr = nullptr;
    if (!palCryptoAttrFind(hObj->templates, PAL_ATTR_PROVIDER, &attr) || attr->ulValueLen != sizeof(PalEccProvider)) {
        CRYPTO_LOG_WARNING("Failed to load the bcrypt parameters.");
        return nullptr;
    }
    return (PalEccProvider*)attr->pValue;
}
