// Persistent data: DWORD, string and binary registry values under HKEY_LOCAL_MACHINE,
// read with a default that stands in for a missing key or value.
#include "palPersistentData.h"

#include "kroResult.h"
#include "palDebugLog.h"
#include "palRuntime.h"
#include "winapi/registry.h"

#define PD_LOG_STATUS(fmt, ...) PAL_LOG_STATUS(&g_palRuntimeLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define PD_LOG_WARNING(fmt, ...) PAL_LOG_WARNING(&g_palRuntimeLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)
#define PD_LOG_ERROR(fmt, ...) PAL_LOG_ERROR(&g_palRuntimeLogCtx, PAL_TAG, fmt, ##__VA_ARGS__)

namespace {

u32 boundedLength(const char* text, u32 size) {
    u32 length = 0;
    while (length < size && text[length] != '\0') ++length;
    return length;
}

// The default stands in for a missing key or value: a size query answers the
// default's size; a buffer large enough receives the default.
u32 applyDefault(bool isString, const void* pDefault, u32 defaultSize, void* pBuffer, u32* pSize) {
    // A null buffer turns the call into a size query: the caller learns how many bytes the default
    // needs and can call again with a buffer that large.
    if (pBuffer == nullptr) {
        *pSize = defaultSize;
        return KRO_RESULT_OK;
    }
    // When the buffer is too small, *pSize is left unchanged, so the caller still sees its own
    // capacity rather than the size needed.
    if (*pSize < defaultSize) {
        PD_LOG_WARNING("Output buffer size smaller than default buffer size.");
        return KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    }
    if (isString) {
        // Copied as a string bounded by the buffer size.
        if (*pSize != 0) {
            // Example: the default "abc" plus NUL, with defaultSize 4 and *pSize 4, gives length
            // 3, which is not above the cap of 3. Three bytes and a terminator are written, and
            // *pSize is then set to defaultSize (4), not to the length copied.
            u32 length = boundedLength(static_cast<const char*>(pDefault), defaultSize);
            if (length > *pSize - 1) length = *pSize - 1;
            palMemCpy(pBuffer, pDefault, length);
            static_cast<char*>(pBuffer)[length] = '\0';
        }
    } else if (defaultSize != 0) {
        // Binary defaults are copied whole. A zero-length default writes nothing and only reports
        // size 0.
        palMemCpy(pBuffer, pDefault, defaultSize);
    }
    *pSize = defaultSize;
    return KRO_RESULT_OK;
}

// Shared body of the string and binary reads.
u32 readValue(bool isString, const char* keyPath, const char* valueName, const void* pDefault, u32 defaultSize,
              void* pBuffer, u32* pSize) {
    // Only pBuffer may be null, and a null pBuffer makes the call a size query on both the
    // registry path and the default path.
    if (keyPath == nullptr || valueName == nullptr || pDefault == nullptr || pSize == nullptr) {
        PD_LOG_ERROR("Invalid pointer");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    HKEY hKey = nullptr;
    // A key that cannot be opened, for any reason, is treated like a missing one and answered from
    // the default.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        PD_LOG_STATUS("Error opening Brel key registry: %s\\%s", keyPath, valueName);
        if (isString) {
            const char* text = static_cast<const char*>(pDefault);
            PD_LOG_STATUS("Default value (%.*s) will be returned.", static_cast<int>(boundedLength(text, defaultSize)),
                          text);
        }
        return applyDefault(isString, pDefault, defaultSize, pBuffer, pSize);
    }

    u32 status;
    // The registry call reads and updates a DWORD, so the caller's capacity is copied in. The size
    // it reports is copied back on success and on ERROR_MORE_DATA.
    DWORD size = *pSize;
    // With a null data pointer, RegQueryValueExA only reports the stored size, which is how a size
    // query is answered from an existing value.
    LONG error = RegQueryValueExA(hKey, valueName, nullptr, nullptr, static_cast<BYTE*>(pBuffer), &size);
    if (error == ERROR_SUCCESS) {  // also the size query when no buffer was given
        *pSize = size;
        status = KRO_RESULT_OK;
    } else if (error == ERROR_MORE_DATA) {
        *pSize = size;
        if (isString)
            PD_LOG_WARNING("The buffer specified by stringValue parameter is not large enough to hold the data.");
        else
            PD_LOG_WARNING("The buffer specified by binaryValue parameter is not large enough to hold the data.");
        // A value that exists but does not fit is not replaced by the default. The caller gets the
        // needed size in *pSize and can retry.
        status = KRO_RESULT_GEN_BUFFER_TOO_SMALL;
    } else {
        // Any other error, such as the value being absent from a key that exists, falls back to
        // the default under the same rules as a missing key.
        status = applyDefault(isString, pDefault, defaultSize, pBuffer, pSize);
    }

    // A close failure is only logged and does not change the read's status.
    if (RegCloseKey(hKey) != ERROR_SUCCESS) {
        if (isString)
            PD_LOG_WARNING("Can't close registry key.");
        else
            PD_LOG_WARNING("Can't close registry key");
    }
    return status;
}

// Shared body of the writes: create or open the key, set the value, close.
u32 writeValue(const char* keyPath, const char* valueName, DWORD type, const void* pData, u32 length) {
    HKEY hKey = nullptr;
    // RegCreateKeyExA creates every missing key along keyPath, so a write needs no prior setup.
    // KEY_SET_VALUE is the only access requested.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &hKey, nullptr) != ERROR_SUCCESS) {
        PD_LOG_STATUS("Error opening Brel key registry: %s", keyPath);
        return KRO_RESULT_SYS_FILE_OPEN_FAILED;
    }
    u32 status = KRO_RESULT_OK;
    if (RegSetValueExA(hKey, valueName, 0, type, static_cast<const BYTE*>(pData), length) != ERROR_SUCCESS) {
        PD_LOG_WARNING("Can't write value %s in the registry.", valueName);
        status = KRO_RESULT_SYS_FILE_WRITE_FAILED;
    }
    if (RegCloseKey(hKey) != ERROR_SUCCESS) {
        PD_LOG_WARNING("Can't close registry key.");
        // A close failure overrides the status, so SYS_CALL_FAILED can hide an earlier
        // SYS_FILE_WRITE_FAILED.
        status = KRO_RESULT_SYS_CALL_FAILED;
    }
    return status;
}

// Shared body of the string and binary writes: pointers checked, then written.
u32 writeBytes(const char* keyPath, const char* valueName, DWORD type, const void* pData, u32 length) {
    // Unlike the DWORD write, the data pointer is checked here because the bytes are read from it.
    if (keyPath == nullptr || valueName == nullptr || pData == nullptr) {
        PD_LOG_ERROR("Invalid pointer");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    return writeValue(keyPath, valueName, type, pData, length);
}

}  // namespace

// Once the pointers are valid, this returns OK on every path: each registry failure leaves *pValue
// at the default and is at most logged.
u32 palGetPersistentDataLongValue(const char* keyPath, const char* valueName, u32 defaultValue, u32* pValue) {
    if (keyPath == nullptr || valueName == nullptr || pValue == nullptr) {
        PD_LOG_ERROR("Invalid pointer");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    *pValue = defaultValue;
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        PD_LOG_STATUS("Error opening Brel key registry: %s\\%s", keyPath, valueName);
        PD_LOG_STATUS("Default value (%d) will be returned.", static_cast<int>(defaultValue));
        return KRO_RESULT_OK;
    }

    // Only a REG_DWORD of exactly 4 bytes is a DWORD; anything else (a string "0", a
    // short or long binary) keeps the default rather than being read as raw bytes.
    DWORD type = REG_NONE;
    // Reading into a 4-byte variable with size 4 makes a longer value fail with ERROR_MORE_DATA
    // instead of writing past stored.
    u32 stored = 0;
    DWORD size = sizeof(stored);
    LONG error = RegQueryValueExA(hKey, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size);
    // REG_DWORD data is stored little-endian and converted to host order; for example, bytes 01 00
    // 00 00 give 1.
    if (error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(stored)) {
        *pValue = palLeToHost32(stored);
    } else if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
        PD_LOG_WARNING("Value %s\\%s is not a 4-byte REG_DWORD (type %u, %u bytes); default value (%d) is kept.",
                       keyPath, valueName, type, size, static_cast<int>(defaultValue));
    } else if (error != ERROR_FILE_NOT_FOUND) {
        PD_LOG_WARNING("Can't read value %s\\%s (error %d); default value (%d) is kept.", keyPath, valueName,
                       static_cast<int>(error), static_cast<int>(defaultValue));
    }

    if (RegCloseKey(hKey) != ERROR_SUCCESS) PD_LOG_WARNING("Can't close registry key.");
    return KRO_RESULT_OK;
}

u32 palSetPersistentDataLongValue(const char* keyPath, const char* valueName, u32 value) {
    if (keyPath == nullptr || valueName == nullptr) {
        PD_LOG_ERROR("Invalid pointer");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    // The value is converted to little-endian to match the REG_DWORD layout, mirroring
    // palLeToHost32 in the read.
    const u32 stored = palHostToLe32(value);
    return writeValue(keyPath, valueName, REG_DWORD, &stored, sizeof(stored));
}

u32 palGetPersistentDataStringValue(const char* keyPath, const char* valueName, const char* defaultValue,
                                    u32 defaultSize, char* pBuffer, u32* pSize) {
    return readValue(true, keyPath, valueName, defaultValue, defaultSize, pBuffer, pSize);
}

u32 palSetPersistentDataStringValue(const char* keyPath, const char* valueName, const char* pData, u32 length) {
    // length is stored as given, so whether a terminator reaches the registry depends on whether
    // the caller counts it.
    return writeBytes(keyPath, valueName, REG_SZ, pData, length);
}

u32 palGetPersistentDataBinaryValue(const char* keyPath, const char* valueName, const void* pDefault,
                                    u32 defaultLength, void* pBuffer, u32* pSize) {
    return readValue(false, keyPath, valueName, pDefault, defaultLength, pBuffer, pSize);
}

u32 palSetPersistentDataBinaryValue(const char* keyPath, const char* valueName, const void* pData, u32 length) {
    return writeBytes(keyPath, valueName, REG_BINARY, pData, length);
}

u32 palDeletePersistentDataValue(const char* keyPath, const char* valueName) {
    if (keyPath == nullptr || valueName == nullptr) {
        PD_LOG_ERROR("Invalid pointer");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    HKEY hKey = nullptr;
    // KEY_SET_VALUE is the access RegDeleteValueA needs. The key is only opened here, never
    // created.
    const LONG openError = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_SET_VALUE, &hKey);
    if (openError != ERROR_SUCCESS) {
        PD_LOG_STATUS("Error opening registry key.");
        // Only a missing key holds no value: a key that could not be opened for another
        // reason (a hive that cannot be read) may still hold it, so that is a failure.
        return openError == ERROR_FILE_NOT_FOUND ? KRO_RESULT_SYS_FILE_OPEN_FAILED : KRO_RESULT_SYS_CALL_FAILED;
    }
    u32 status = KRO_RESULT_OK;
    LONG error = RegDeleteValueA(hKey, valueName);
    // A value that is already absent counts as deleted, so deleting twice succeeds.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
        PD_LOG_WARNING("Can't delete value %s from the registry.", valueName);
        status = KRO_RESULT_SYS_CALL_FAILED;
    }
    if (RegCloseKey(hKey) != ERROR_SUCCESS) {
        PD_LOG_WARNING("Can't close registry key.");
        // A close failure turns an otherwise successful delete into SYS_CALL_FAILED.
        status = KRO_RESULT_SYS_CALL_FAILED;
    }
    return status;
}
