// Tag-value container: items in a circular doubly linked list whose head is a
// sentinel inside the container, the serialised size kept up to date on every change.
#include "palTagVal.h"

#include "kroBytes.h"
#include "kroResult.h"
#include "palDebugLog.h"
#include "palMem.h"
#include "palRuntime.h"

// An item describes one record and is created only by SetPropertyPriv through the tracked
// allocator; itemFree releases it together with any data it owns.
struct PalTagValItem {
    // Together with previous this links the item into the container's circular list, which only
    // SetPropertyPriv (append at the tail) and palTagValRemoveProperty (unlink) change.
    PalTagValItem* next;
    PalTagValItem* previous;
    u32 elementWidth;  // 1, 2 or 4 for items set by a caller, 0 for parsed items
    // Tags above PAL_TAG_VAL_MAX_TAG are refused on insert; a tag may occur more than once, and
    // every lookup returns the earliest such item.
    u16 tag;
    u32 length;        // bytes of data
    u8* pData;         // null when length is 0
    u32 ownsData;      // 1: the container holds its own copy and frees it
    u32 parsed;        // 1: the item came from a blob (data is little-endian)
};

// Created by palTagValContainerInit and released with palTagValContainerUninit, which also frees
// every item still listed.
struct PalTagValContainer {
    PalTagValItem head;  // sentinel: head.next is the first item, head.previous the last
    u32 serializedSize;  // sum of length + 6 over the items
    // Set once at init from IsHostBigEndian; getScalar and palTagValGetByteDataProperty read it
    // instead of probing again.
    u32 hostIsBigEndian;
};

#define TAGVAL_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(&g_palUtilLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define TAGVAL_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(&g_palUtilLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)

namespace {

// ---- byte order ------------------------------------------------------------------

u32 IsHostBigEndian() {
    // On a big-endian host the most significant byte 0x01 is stored first, so the copied first
    // byte is 0x01; on a little-endian host it is 0x02 and the answer is 0.
    const u16 probe = 0x0102;
    u8 first;
    palMemCpy(&first, &probe, 1);
    return first == 0x01 ? 1u : 0u;
}

void swapElements16(u8* buffer, u32 length) {
    // Swaps each pair in place, e.g. AA BB CC DD becomes BB AA DD CC; a trailing odd byte would
    // stay as is, but callers pass lengths already checked by elementLayoutValid.
    for (u32 i = 0; i + 1 < length; i += 2) {
        u8 t = buffer[i];
        buffer[i] = buffer[i + 1];
        buffer[i + 1] = t;
    }
}

void swapElements32(u8* buffer, u32 length) {
    // Reverses each group of four in place, e.g. AA BB CC DD becomes DD CC BB AA; bytes past the
    // last whole group stay untouched.
    for (u32 i = 0; i + 3 < length; i += 4) {
        u8 t0 = buffer[i], t1 = buffer[i + 1];
        buffer[i] = buffer[i + 3];
        buffer[i + 1] = buffer[i + 2];
        buffer[i + 2] = t1;
        buffer[i + 3] = t0;
    }
}

// The per-width loops leave the bytes as they are on a little-endian host.
void HostToLittleEndian16(u8* buffer, u32 length) {
    // Converting to and from little-endian is the same swap, so these four wrappers differ only in
    // name.
    if (IsHostBigEndian()) swapElements16(buffer, length);
}
void HostToLittleEndian32(u8* buffer, u32 length) {
    if (IsHostBigEndian()) swapElements32(buffer, length);
}
void LittleEndianToHost16(u8* buffer, u32 length) {
    if (IsHostBigEndian()) swapElements16(buffer, length);
}
void LittleEndianToHost32(u8* buffer, u32 length) {
    if (IsHostBigEndian()) swapElements32(buffer, length);
}

bool elementLayoutValid(u32 elementWidth, u32 length) {
    // Only widths 2 and 4 pass, and only for a whole number of elements: width 4 with length 8
    // passes, width 4 with length 6 fails, and width 0 or 1 always fails, so callers test for a
    // width above 1 first.
    return (elementWidth == 2 || elementWidth == 4) && length % elementWidth == 0;
}

u32 HostToLittleEndian(u32 elementWidth, u8* buffer, u32 length) {
    // The layout is checked before any byte is touched, so a refusal leaves the buffer unchanged.
    if (!elementLayoutValid(elementWidth, length)) return KRO_RESULT_GEN_BAD_PARAM;
    if (elementWidth == 2)
        HostToLittleEndian16(buffer, length);
    else
        HostToLittleEndian32(buffer, length);
    return KRO_RESULT_OK;
}

u32 LittleEndianToHost(u32 elementWidth, u8* buffer, u32 length) {
    if (!elementLayoutValid(elementWidth, length)) return KRO_RESULT_GEN_BAD_PARAM;
    if (elementWidth == 2)
        LittleEndianToHost16(buffer, length);
    else
        LittleEndianToHost32(buffer, length);
    return KRO_RESULT_OK;
}

// ---- items -----------------------------------------------------------------------

void itemFree(PalTagValItem* item) {
    // Data held by reference belongs to the caller and is neither wiped nor freed; owned data is
    // wiped before it is freed.
    if (item->ownsData && item->pData != nullptr) {
        palMemWipe(item->pData, item->length);
        PAL_MEM_FREE(item->pData);
    }
    PAL_MEM_FREE(item);
}

// Insert one item at the tail of the list.
u32 SetPropertyPriv(PalTagValContainer* hContainer, u32 elementWidth, u16 tag, u32 copy, u32 parsed, u32 length,
                    const void* pData) {
    // The container handle is not checked here; every public entry point rejects a null handle
    // before calling.
    if (tag > PAL_TAG_VAL_MAX_TAG) {
        TAGVAL_LOG_WARNING("Tag is too big.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // The serialised size is a u32; refuse an item that would overflow it.
    if (static_cast<u64>(hContainer->serializedSize) + length + PAL_TAG_VAL_HEADER_SIZE > 0xFFFFFFFFull) {
        // The sum above is taken in 64 bits so it cannot wrap: with serializedSize 0xFFFFFFF0 and
        // a 10-byte item, 0xFFFFFFF0 + 10 + 6 is 0x100000000, which is refused.
        TAGVAL_LOG_WARNING("Container is too big for an item of %u bytes.", length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Both allocations happen before the item is linked, so any failure leaves the list and
    // serializedSize unchanged; a failed data allocation frees the item first.
    auto* item = static_cast<PalTagValItem*>(PAL_MEM_ALLOC(sizeof(PalTagValItem)));
    if (item == nullptr) {
        TAGVAL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    item->next = nullptr;
    item->previous = nullptr;
    item->elementWidth = elementWidth;
    item->tag = tag;
    item->length = length;
    item->pData = nullptr;
    item->ownsData = copy ? 1u : 0u;
    item->parsed = parsed;
    // A zero-length item keeps pData null even with copy set, and the serialiser then writes only
    // its header.
    if (length != 0) {
        if (copy) {
            item->pData = static_cast<u8*>(PAL_MEM_ALLOC(length));
            if (item->pData == nullptr) {
                TAGVAL_LOG_ERROR("Memory allocation failed.\n");
                PAL_MEM_FREE(item);
                return KRO_RESULT_SYS_OUT_OF_MEMORY;
            }
            palMemCpy(item->pData, pData, length);
        } else {
            // By reference the item points at the caller's bytes, which must stay valid and
            // unchanged until the item is removed or the container released.
            item->pData = static_cast<u8*>(const_cast<void*>(pData));
        }
    }
    // Appending at the tail keeps insertion order, which is the order the serialiser writes
    // records in; for an empty list last is the sentinel itself.
    PalTagValItem* last = hContainer->head.previous;
    item->previous = last;
    item->next = &hContainer->head;
    last->next = item;
    hContainer->head.previous = item;
    // Example: a dword item adds its 4 bytes plus the 2-byte tag and 4-byte length of its header,
    // so 10 bytes.
    hContainer->serializedSize += length + PAL_TAG_VAL_HEADER_SIZE;
    return KRO_RESULT_OK;
}

PalTagValItem* FindPropertyPriv(PalTagValContainer* hContainer, u16 tag) {
    // Linear scan from the oldest item, so the first item set for a tag shadows any later one.
    for (PalTagValItem* item = hContainer->head.next; item != &hContainer->head; item = item->next)
        if (item->tag == tag) return item;
    return nullptr;
}

// Checks shared by the setters: handle (with the setter's own message), then data.
u32 setterChecks(PalTagValContainer* hContainer, const char* nullHandleText, u32 length, const void* pData) {
    // The setters pass their own null-handle text, which is the only thing that differs between
    // their checks.
    if (hContainer == nullptr) {
        TAGVAL_LOG_WARNING("%s", nullHandleText);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Zero-length data may come with a null pointer; the scalar setters always pass the address of
    // their argument.
    if (pData == nullptr && length != 0) {
        TAGVAL_LOG_WARNING("pData is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return KRO_RESULT_OK;
}

// Lookup shared by the getters, after their own pointer checks: handle, then item.
u32 findForGet(PalTagValContainer* hContainer, u16 tag, PalTagValItem** pItem) {
    if (hContainer == nullptr) {
        TAGVAL_LOG_WARNING("hContainer is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *pItem = FindPropertyPriv(hContainer, tag);
    // A missing tag is reported as GEN_OBJECT_DOESNT_EXIST, distinct from the BAD_PARAM used for
    // null pointers.
    if (*pItem == nullptr) {
        TAGVAL_LOG_WARNING("No item with specified tag.");
        return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    }
    return KRO_RESULT_OK;
}

// Scalar getters: the first item's bytes, the first byte the least significant.
u32 getScalar(PalTagValContainer* hContainer, u16 tag, void* pValue, u32 valueSize, u32* pResult) {
    // pValue is only tested for null here; the wrappers write into it themselves after a
    // successful return.
    if (pValue == nullptr) {
        TAGVAL_LOG_WARNING("pValue is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalTagValItem* item = nullptr;
    u32 status = findForGet(hContainer, tag, &item);
    if (status != KRO_RESULT_OK) return status;
    // A shorter item is accepted and zero-extended: a 1-byte item read with the dword getter
    // yields a value below 256, and a zero-length item yields 0.
    if (item->length > valueSize) {
        TAGVAL_LOG_WARNING("Data with specified tag can't fit in DWORD.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Parsed data is little-endian; a caller's item holds a host-order value.
    u32 value = 0;
    // Example: bytes 34 12 are read little-endian as 0x1234; on a big-endian host a caller's word
    // stored as 12 34 is read most significant first, also giving 0x1234.
    if (item->parsed || !hContainer->hostIsBigEndian) {
        for (u32 i = 0; i < item->length; ++i) value |= static_cast<u32>(item->pData[i]) << (8 * i);
    } else {
        for (u32 i = 0; i < item->length; ++i) value = value << 8 | item->pData[i];
    }
    *pResult = value;
    return KRO_RESULT_OK;
}

}  // namespace

// ---- container ---------------------------------------------------------------------

u32 palTagValContainerInit(PalTagValContainer** phContainer) {
    if (phContainer == nullptr) {
        TAGVAL_LOG_WARNING("phContainer is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    auto* container = static_cast<PalTagValContainer*>(PAL_MEM_ALLOC(sizeof(PalTagValContainer)));
    if (container == nullptr) {
        TAGVAL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    // Zeroing first leaves every field at zero; the sentinel then links to itself, which is how
    // every walk detects an empty list.
    palMemSet(container, 0, sizeof(*container));
    container->head.next = &container->head;
    container->head.previous = &container->head;
    container->serializedSize = 0;
    container->hostIsBigEndian = IsHostBigEndian();
    *phContainer = container;
    return KRO_RESULT_OK;
}

void palTagValContainerUninit(PalTagValContainer* hContainer) {
    if (hContainer == nullptr) return;
    // next is saved before itemFree releases the item, since its links cannot be read after.
    PalTagValItem* item = hContainer->head.next;
    while (item != &hContainer->head) {
        PalTagValItem* next = item->next;
        itemFree(item);
        item = next;
    }
    PAL_MEM_FREE(hContainer);
}

// ---- setters -----------------------------------------------------------------------

u32 palTagValSetDwordProperty(PalTagValContainer* hContainer, u16 tag, u32 value) {
    u32 status = setterChecks(hContainer, "hContainer is NULL.", sizeof(value), &value);
    if (status != KRO_RESULT_OK) return status;
    // Width 4 marks the value as a host-order 32-bit element, which the serialiser writes
    // little-endian.
    return SetPropertyPriv(hContainer, 4, tag, 1, 0, sizeof(value), &value);
}

u32 palTagValSetWordProperty(PalTagValContainer* hContainer, u16 tag, u16 value) {
    u32 status = setterChecks(hContainer, "hContainer is NULL.", sizeof(value), &value);
    if (status != KRO_RESULT_OK) return status;
    return SetPropertyPriv(hContainer, 2, tag, 1, 0, sizeof(value), &value);
}

u32 palTagValSetByteProperty(PalTagValContainer* hContainer, u16 tag, u8 value) {
    u32 status = setterChecks(hContainer, "hContaioner is NULL.", sizeof(value), &value);
    if (status != KRO_RESULT_OK) return status;
    // Width 1 means the serialiser copies the byte unconverted.
    return SetPropertyPriv(hContainer, 1, tag, 1, 0, sizeof(value), &value);
}

u32 palTagValSetBlobDataProperty(PalTagValContainer* hContainer, u16 tag, u32 elementWidth, u32 length,
                                 const void* pData) {
    u32 status = setterChecks(hContainer, "hContainer is NULL.", length, pData);
    if (status != KRO_RESULT_OK) return status;
    // Refuse a layout the serialiser could not convert, now rather than half-way
    // through writing a blob.
    if (elementWidth > 1 && !elementLayoutValid(elementWidth, length)) {
        // Width 0 or 1 skips the check, while width 3, or a length that is not a multiple of the
        // width such as width 2 with 5 bytes, is refused.
        TAGVAL_LOG_WARNING("Element width %u does not fit a length of %u bytes.", elementWidth, length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return SetPropertyPriv(hContainer, elementWidth, tag, 1, 0, length, pData);
}

u32 palTagValSetBlobDataPropertyByRef(PalTagValContainer* hContainer, u16 tag, u32 length, const void* pData) {
    u32 status = setterChecks(hContainer, "hContainer is NULL.", length, pData);
    if (status != KRO_RESULT_OK) return status;
    // The by-reference blob is always width 1, so it is written unconverted, and the container
    // never copies, wipes or frees its bytes.
    return SetPropertyPriv(hContainer, 1, tag, 0, 0, length, pData);
}

// ---- getters -----------------------------------------------------------------------

u32 palTagValGetDwordProperty(PalTagValContainer* hContainer, u16 tag, u32* pValue) {
    // The result goes through a local so *pValue stays untouched on every failure.
    u32 value = 0;
    u32 status = getScalar(hContainer, tag, pValue, sizeof(*pValue), &value);
    if (status == KRO_RESULT_OK) *pValue = value;
    return status;
}

u32 palTagValGetWordProperty(PalTagValContainer* hContainer, u16 tag, u16* pValue) {
    u32 value = 0;
    u32 status = getScalar(hContainer, tag, pValue, sizeof(*pValue), &value);
    // The cast keeps the low 16 bits, and getScalar has already refused items longer than 2 bytes,
    // so nothing is lost.
    if (status == KRO_RESULT_OK) *pValue = static_cast<u16>(value);
    return status;
}

u32 palTagValGetByteProperty(PalTagValContainer* hContainer, u16 tag, u8* pValue) {
    u32 value = 0;
    u32 status = getScalar(hContainer, tag, pValue, sizeof(*pValue), &value);
    if (status == KRO_RESULT_OK) *pValue = static_cast<u8>(value);
    return status;
}

u32 palTagValGetByteDataProperty(PalTagValContainer* hContainer, u16 tag, u32 elementWidth, u32* pLength,
                                 void* pData) {
    if (pLength == nullptr) {
        TAGVAL_LOG_WARNING("pLength is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalTagValItem* item = nullptr;
    u32 status = findForGet(hContainer, tag, &item);
    if (status != KRO_RESULT_OK) return status;
    // With *pLength 0 the item's length is returned and pData is not touched; the next call must
    // then pass exactly that length.
    if (*pLength == 0) {  // size query
        *pLength = item->length;
        return KRO_RESULT_OK;
    }
    // The length must match exactly; a larger buffer is refused too.
    if (*pLength != item->length) {
        TAGVAL_LOG_WARNING("Data with specified tag can't fit in DWORD.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pData == nullptr) {
        TAGVAL_LOG_WARNING("pData is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Caller items are already in host order; only parsed items are converted, using the width the
    // caller passes, since parsed items store width 0.
    palMemCpy(pData, item->pData, item->length);
    // Parsed elements are little-endian; byte elements (width 0 or 1) need nothing.
    if (hContainer->hostIsBigEndian && item->parsed && elementWidth > 1) {
        status = LittleEndianToHost(elementWidth, static_cast<u8*>(pData), item->length);
        // The copy has already been made when the layout is refused, so pData then holds the
        // unconverted bytes.
        if (status != KRO_RESULT_OK) {
            TAGVAL_LOG_WARNING("LittleEndianToHost failed with error: %u.", status);
            return status;
        }
    }
    return KRO_RESULT_OK;
}

u32 palTagValGetByteDataPropertyByRef(PalTagValContainer* hContainer, u16 tag, u32* pLength, u8** ppValue) {
    if (pLength == nullptr) {
        TAGVAL_LOG_WARNING("pLength is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (ppValue == nullptr) {
        TAGVAL_LOG_WARNING("ppValue is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalTagValItem* item = nullptr;
    u32 status = findForGet(hContainer, tag, &item);
    if (status != KRO_RESULT_OK) return status;
    *pLength = item->length;
    *ppValue = item->pData;
    // The returned pointer is the item's own storage, valid until the item is removed or the
    // container released; parsed data stays little-endian, and a zero-length item gives null.
    return KRO_RESULT_OK;
}

u32 palTagValRemoveProperty(PalTagValContainer* hContainer, u16 tag) {
    if (hContainer == nullptr) {
        TAGVAL_LOG_WARNING("hContainer is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    PalTagValItem* item = FindPropertyPriv(hContainer, tag);
    // A missing tag is not an error, and only the earliest item with the tag is removed; later
    // duplicates stay.
    if (item == nullptr) return KRO_RESULT_OK;
    item->previous->next = item->next;
    item->next->previous = item->previous;
    // Subtracting exactly what SetPropertyPriv added keeps serializedSize equal to the sum over
    // the remaining items.
    hContainer->serializedSize -= item->length + PAL_TAG_VAL_HEADER_SIZE;
    itemFree(item);
    return KRO_RESULT_OK;
}

// ---- parsing -----------------------------------------------------------------------

namespace {

// Walk a blob record by record (u16 tag, u32 length, data), every field checked
// against the bytes that remain before it is read.
u32 ParseContainerDataPriv(PalTagValContainer* hContainer, u32 length, const void* pData, u32 copy) {
    if (hContainer == nullptr) {
        TAGVAL_LOG_WARNING("hContainer is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pData == nullptr) {
        TAGVAL_LOG_WARNING("pData is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // With length 0 the loop never runs and this status is returned; once a record is added it
    // becomes OK.
    u32 status = KRO_RESULT_GEN_INVALID;  // an empty blob adds nothing
    kro::ByteReader reader(static_cast<const u8*>(pData), length);
    while (reader.remaining() > 0) {
        u16 tag = 0;
        u32 dataLength = 0;
        const u8* data = nullptr;
        // Checking the remaining count first rejects a truncated header; take then refuses a data
        // length larger than the bytes left, e.g. a record claiming 100 bytes with 20 left.
        if (reader.remaining() < PAL_TAG_VAL_HEADER_SIZE || !reader.le16(&tag) || !reader.le32(&dataLength) ||
            !reader.take(dataLength, &data)) {
            TAGVAL_LOG_WARNING("pData is corrupted.");
            // Records added before the bad one stay in the container.
            return KRO_RESULT_SENSOR_DATA_CORRUPTED;
        }
        // Parsed items get width 0 and the parsed flag, so the serialiser writes their bytes
        // unconverted and the getters read them as little-endian.
        status = SetPropertyPriv(hContainer, 0, tag, copy, 1, dataLength, data);
        if (status != KRO_RESULT_OK) {
            TAGVAL_LOG_WARNING("SetPropertyPriv() failed with error: %d.", static_cast<int>(status));
            return status;
        }
    }
    return status;
}

}  // namespace

u32 palTagValSetBlobAsContainerData(PalTagValContainer* hContainer, u32 length, const void* pData) {
    return ParseContainerDataPriv(hContainer, length, pData, 1);
}

u32 palTagValSetBlobAsContainerDataByRef(PalTagValContainer* hContainer, u32 length, const void* pData) {
    // Parsed items point into pData, so the blob must stay valid while those items are in use.
    return ParseContainerDataPriv(hContainer, length, pData, 0);
}

// ---- serialising -------------------------------------------------------------------

u32 palTagValGetContainerDataAsBlob(PalTagValContainer* hContainer, u32* pLength, void* pData) {
    if (hContainer == nullptr) {
        TAGVAL_LOG_WARNING("hContainer is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pLength == nullptr) {
        TAGVAL_LOG_WARNING("pLength is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (*pLength == 0) {  // size query
        *pLength = hContainer->serializedSize;
        return KRO_RESULT_OK;
    }
    if (pData == nullptr) {
        TAGVAL_LOG_WARNING("pData is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // A larger buffer is refused as well as a smaller one.
    if (*pLength != hContainer->serializedSize) {
        TAGVAL_LOG_WARNING("Invalid buffer length.");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    // Every element layout is checked before the first byte is written, so a refusal
    // never leaves a half-written blob (the setters already refuse such layouts).
    for (PalTagValItem* item = hContainer->head.next; item != &hContainer->head; item = item->next) {
        if (item->elementWidth > 1 && !elementLayoutValid(item->elementWidth, item->length)) {
            TAGVAL_LOG_WARNING("HostToLittleEndian() failed with error: %u.", static_cast<u32>(KRO_RESULT_GEN_BAD_PARAM));
            return KRO_RESULT_GEN_BAD_PARAM;
        }
    }
    u8* out = static_cast<u8*>(pData);
    for (PalTagValItem* item = hContainer->head.next; item != &hContainer->head; item = item->next) {
        // Each record is a little-endian 16-bit tag, a 32-bit length, then the data: a word item
        // with tag 5 and value 0x1234 becomes 05 00 02 00 00 00 34 12.
        kro::storeLe16(out, item->tag);
        kro::storeLe32(out + 2, item->length);
        out += PAL_TAG_VAL_HEADER_SIZE;
        if (item->length != 0) {
            // Parsed items (width 0) and byte data are copied as stored, so a parsed blob is
            // written back byte for byte.
            palMemCpy(out, item->pData, item->length);
            // Elements are converted in the output, so the item keeps its host order.
            if (item->elementWidth > 1) HostToLittleEndian(item->elementWidth, out, item->length);
            out += item->length;
        }
    }
    return KRO_RESULT_OK;
}
