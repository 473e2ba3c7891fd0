// Persistent settings and blobs kept as registry values under HKEY_LOCAL_MACHINE.
// Key paths are relative to HKEY_LOCAL_MACHINE (such as "SOFTWARE\\Brel\\Security").
//
// Reads never fail because a key or value is missing: the caller's default stands in.
// Writes create the key path when it is missing. Statuses: 0; 112 for a null argument;
// reads 116 (buffer too small, with the size rules below); writes 603 (key), 604
// (value), 601 (close); delete 603 (missing key), 601.
#pragma once

#include "kroTypes.h"

// *pValue is the stored value when it is a REG_DWORD of exactly 4 bytes, otherwise
// defaultValue (a value of another type or size is logged as a warning). Always 0
// unless an argument is null.
u32 palGetPersistentDataLongValue(const char* keyPath, const char* valueName, u32 defaultValue, u32* pValue);
u32 palSetPersistentDataLongValue(const char* keyPath, const char* valueName, u32 value);

// pBuffer null: size query (*pSize becomes the stored size, or the default's size when
// the value is missing; 0). A buffer too small for the stored value: 116 and *pSize the
// stored size. A missing value: the default is copied when it fits (*pSize becomes
// defaultSize), else 116 with *pSize unchanged.
u32 palGetPersistentDataStringValue(const char* keyPath, const char* valueName, const char* defaultValue,
                                    u32 defaultSize, char* pBuffer, u32* pSize);
// REG_SZ of length bytes (the caller includes the terminating zero when it wants one).
u32 palSetPersistentDataStringValue(const char* keyPath, const char* valueName, const char* pData, u32 length);

u32 palGetPersistentDataBinaryValue(const char* keyPath, const char* valueName, const void* pDefault,
                                    u32 defaultLength, void* pBuffer, u32* pSize);
u32 palSetPersistentDataBinaryValue(const char* keyPath, const char* valueName, const void* pData, u32 length);

// 0 also when the value does not exist; 603 when the key does not exist.
u32 palDeletePersistentDataValue(const char* keyPath, const char* valueName);
