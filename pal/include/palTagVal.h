// Tag-value container: an ordered list of items, each a 16-bit tag with a byte
// string, built with setters, read with getters, serialised into a blob and parsed
// back from one.
//
// Serialised form: records back to back, nothing before, between or after them:
//
//     +---------+-------------+------------------+
//     | u16 tag | u32 length  | length data bytes |   (tag and length little-endian)
//     +---------+-------------+------------------+
//
// Tags run from 0 to 0xFFEF. A tag may occur more than once; every lookup takes the
// first item with the tag. Data of items set as u16/u32 (and of blob items of element
// width 2 or 4) is written as little-endian elements.
//
// Ownership: copied items live and die with the container (their bytes are zeroed
// before they are freed: containers hold private keys). By-reference items point into
// the caller's memory, which must outlive the container.
//
// Size queries: the blob getter and the serialiser answer a length of 0 on entry with
// the needed size and status 0; a non-zero length that differs from the needed size
// gives 111 (getter) or 116 (serialiser) and the length is left as it was.
//
// Not locked: a container is used by one thread at a time.
#pragma once

#include "kroTypes.h"

typedef struct PalTagValContainer PalTagValContainer;

// Highest tag a container accepts.
#define PAL_TAG_VAL_MAX_TAG 0xFFEFu
// Bytes of a record header (tag and length).
#define PAL_TAG_VAL_HEADER_SIZE 6u

// New empty container in *phContainer. 0; 111 for a null out pointer; 602.
u32 palTagValContainerInit(PalTagValContainer** phContainer);
// Frees every item (owned copies wiped) and the container; nothing for null.
void palTagValContainerUninit(PalTagValContainer* hContainer);

// Append a copied item (element width 4, 2, 1). 0; 111 (null handle, tag too big); 602.
u32 palTagValSetDwordProperty(PalTagValContainer* hContainer, u16 tag, u32 value);
u32 palTagValSetWordProperty(PalTagValContainer* hContainer, u16 tag, u16 value);
u32 palTagValSetByteProperty(PalTagValContainer* hContainer, u16 tag, u8 value);
// Append a copy of length bytes of elements of elementWidth bytes (0 or 1: raw bytes;
// 2 or 4: host-order elements, written little-endian). 111 for a width other than
// 0, 1, 2, 4, a length that is not a multiple of it, or null data with a length.
u32 palTagValSetBlobDataProperty(PalTagValContainer* hContainer, u16 tag, u32 elementWidth, u32 length,
                                 const void* pData);
// Append an item (element width 1) that refers to the caller's bytes.
u32 palTagValSetBlobDataPropertyByRef(PalTagValContainer* hContainer, u16 tag, u32 length, const void* pData);

// Value of the first item with the tag (item length at most 4, 2 or 1 bytes; a shorter
// item fills the low-order end). 0; 111 (null pointer, item too long); 118 no item.
u32 palTagValGetDwordProperty(PalTagValContainer* hContainer, u16 tag, u32* pValue);
u32 palTagValGetWordProperty(PalTagValContainer* hContainer, u16 tag, u16* pValue);
u32 palTagValGetByteProperty(PalTagValContainer* hContainer, u16 tag, u8* pValue);
// *pLength 0: size query (item length written, 0). Otherwise *pLength must equal the
// item's length (else 111, length kept) and the data is copied into pData. 118 no item.
u32 palTagValGetByteDataProperty(PalTagValContainer* hContainer, u16 tag, u32 elementWidth, u32* pLength,
                                 void* pData);
// Length and pointer of the first item's data, no copy (pointer null for length 0);
// valid while the item exists. 0; 111; 118.
u32 palTagValGetByteDataPropertyByRef(PalTagValContainer* hContainer, u16 tag, u32* pLength, u8** ppValue);

// Remove the first item with the tag; 0 also when there is none. 111 null handle.
u32 palTagValRemoveProperty(PalTagValContainer* hContainer, u16 tag);

// Parse a blob, appending its records as copied items / as items pointing into it.
// 0; 110 for an empty blob; 111 (null handle or data, a tag of 0xFFF0 or more);
// 222 for a truncated record or trailing bytes; 602. Records before a failing one stay.
u32 palTagValSetBlobAsContainerData(PalTagValContainer* hContainer, u32 length, const void* pData);
u32 palTagValSetBlobAsContainerDataByRef(PalTagValContainer* hContainer, u32 length, const void* pData);

// *pLength 0: size query (serialised size written, 0). Otherwise *pLength must equal
// the serialised size exactly (else 116, length kept) and the blob is written to pData.
u32 palTagValGetContainerDataAsBlob(PalTagValContainer* hContainer, u32* pLength, void* pData);
