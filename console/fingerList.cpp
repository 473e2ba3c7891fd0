// Enrolled-finger lists and template properties: the EIV entries that read and change
// what the sensor's database holds without capturing. Everything printed from the
// database (user ids, sub-ids, TUIDs, property data) is printed within its length.
#include "engTest.h"
#include "kroBytes.h"

namespace {

const u32 kTuidBytesAll = 16;
const u32 kTuidBytesShort = 15;

// Frees the data if there is any and leaves the blob empty, so calling it again, or on a blob that
// was never filled, does nothing; the done label in templatePropertyEntry relies on this for data
// that only the set and get paths fill.
void freeBlob(BlobData* pBlob) {
    if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
    pBlob->pData = nullptr;
    pBlob->length = 0;
}

// Reads a user name and the user's finger table; the user id is freed right after.
// Prints the failure texts; *pLeaveMenu set when the entry leaves the EIV menu.
u32 readUserFingers(AppContext* ctx, BlobData** ppSubIds, BlobData** ppTuids, u32* pCount, bool* pLeaveMenu) {
    // Starts empty, so freeBlob below has nothing to free if the reader never filled it.
    BlobData userId = {0, nullptr};
    u32 status = readUserNameFromConsole(&userId);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("readUserNameFromConsole failed!\n");
        *pLeaveMenu = true;
        return status;
    }
    // On success the two lists belong to the caller, who frees both with freeBlobList and the
    // returned count; on failure they come back null with count 0, so an early return needs no
    // cleanup.
    status = getSubIdTuidList(ctx->hDevice, &ctx->dbPath, &userId, ppSubIds, ppTuids, pCount);
    freeBlob(&userId);
    if (status != KRO_RESULT_OK) {
        CON_PRINT(ZET_TEXT_FAILED, status);
        *pLeaveMenu = true;
    }
    return status;
}

// Asks for a row of the table. 0 with *pRow in 1..count; 111 after "Invalid input"
// (the entry leaves the menu); 115 for a row outside the table (the entry ends).
u32 readRow(u32 count, u32* pRow, bool* pLeaveMenu) {
    CON_PRINT("Please enter the row number from above table: \n");
    u32 status = readNumber(pRow, inputStream);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("Invalid input\n");
        *pLeaveMenu = true;
        return status;
    }
    // Rows are 1-based, matching the numbers printFingerTable shows: with count 3, rows 1 to 3
    // pass, while 0 or 4 end the entry without setting *pLeaveMenu.
    if (*pRow < 1 || *pRow > count) {
        CON_PRINT("Incorrect row number is selected: \n");
        return KRO_RESULT_GEN_NO_MORE_ENTRIES;
    }
    return KRO_RESULT_OK;
}

}  // namespace

// Frees each entry's data, skipping null ones, and then the array; count must not exceed the
// array's length, and a null list is ignored whatever count says.
void freeBlobList(BlobData* pList, u32 count) {
    if (pList == nullptr) return;
    for (u32 i = 0; i < count; ++i) {
        if (pList[i].pData != nullptr) PAL_MEM_FREE(pList[i].pData);
    }
    PAL_MEM_FREE(pList);
}

u32 getSubIdTuidList(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pUserId, BlobData** ppSubIds,
                     BlobData** ppTuids, u32* pCount) {
    *ppSubIds = nullptr;
    *ppTuids = nullptr;
    *pCount = 0;
    BlobData* pSubIds = nullptr;
    u32 subIdCount = 0;
    // The outputs were cleared first, so on every failure below the caller still sees null lists
    // and a count of 0.
    u32 status = zelStgGetSubidList(hDevice, pDbPath, pUserId, &pSubIds, &subIdCount, 1);
    if (status != KRO_RESULT_OK) {
        ZET_LOG_ERROR("zelStgGetSubidList() failed (%d)", status);
        // Whatever the failed call may have left in the list is freed here rather than passed on.
        freeBlobList(pSubIds, subIdCount);
        return status;
    }
    // No enrollment is not an error: the result is OK with a count of 0, and the callers print a
    // table with no rows.
    if (subIdCount == 0) {
        ZET_LOG_STATUS("Enrollment does not exist in database");
        freeBlobList(pSubIds, 0);
        return KRO_RESULT_OK;
    }
    BlobData* pTuids = nullptr;
    u32 tuidCount = 0;
    status = zelStgGetTuidList(hDevice, pDbPath, pUserId, nullptr, &pTuids, &tuidCount);
    if (status != KRO_RESULT_OK) {
        ZET_LOG_ERROR("zelStgGetTuidList() failed (%d)", status);
        freeBlobList(pSubIds, subIdCount);
        freeBlobList(pTuids, tuidCount);
        return status;
    }
    // Row n is entry n - 1 of both lists: they must be of one length.
    if (tuidCount != subIdCount) {
        ZET_LOG_ERROR("Sub-id and TUID lists differ in length (%d, %d)", subIdCount, tuidCount);
        freeBlobList(pSubIds, subIdCount);
        freeBlobList(pTuids, tuidCount);
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    *ppSubIds = pSubIds;
    *ppTuids = pTuids;
    *pCount = tuidCount;
    return KRO_RESULT_OK;
}

// Row n shows entry n - 1 of both lists. The sub-id is read as a little-endian 32-bit value only
// when at least 4 bytes are there, else 0 is shown. The TUID is printed up to tuidBytes bytes: a
// 20-byte TUID with tuidBytes 15 prints "0x", 30 hex digits and then "...".
void printFingerTable(const BlobData* pSubIds, const BlobData* pTuids, u32 count, u32 tuidBytes) {
    CON_PRINT("Number of enrolled fingers: %d\n", count);
    for (u32 row = 0; row < count; ++row) {
        const BlobData& subId = pSubIds[row];
        const BlobData& tuid = pTuids[row];
        const u32 subIdValue = subId.pData != nullptr && subId.length >= 4 ? kro::loadLe32(subId.pData) : 0;
        CON_PRINT("[%2d]: SubId: %2d, ", row + 1, subIdValue);
        CON_PRINT("TuId: ");
        // The smaller of the TUID's length and the cap; a TUID with null data prints no bytes.
        const u32 bytes = tuid.pData == nullptr ? 0 : (tuid.length < tuidBytes ? tuid.length : tuidBytes);
        for (u32 i = 0; i < bytes; ++i) CON_PRINT(i == 0 ? "0x%02X" : "%02X", tuid.pData[i]);
        CON_PRINT("...\n");
    }
}

// Opens storage, deletes one enrollment by TUID and closes storage even when the delete failed.
// The delete's error takes precedence; otherwise the close's status is returned.
u32 deleteTemplate(ZelDevice* hDevice, BlobData* pDbPath, BlobData* pTuid) {
    u32 status = zelStgOpen(hDevice, pDbPath);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("Failed to open DB\n");
        return status;
    }
    // The call gets a local BlobData with the same pointer and length, so any field it writes
    // stays out of the caller's list entry.
    BlobData tuid = *pTuid;
    u32 count = 1;
    const u32 deleteStatus = zelStgDeleteEnrollment(hDevice, &tuid, &count);
    if (deleteStatus != KRO_RESULT_OK) {
        CON_PRINT("Failed to delete template \n (%d)", deleteStatus);
    } else {
        CON_PRINT("Template successfully deleted\n");
    }
    const u32 closeStatus = zelStgClose(hDevice);
    if (closeStatus != KRO_RESULT_OK) CON_PRINT("zelStgClose failed (%d)", closeStatus);
    return deleteStatus != KRO_RESULT_OK ? deleteStatus : closeStatus;
}

// A row outside the table ends the entry with the status still OK and the menu kept; invalid input
// returns readRow's error with *pLeaveMenu set.
u32 removeEnrolledFinger(AppContext* ctx, bool* pLeaveMenu) {
    CON_PRINT("*****  Remove Enrolled Finger  ***** \n");
    BlobData* pSubIds = nullptr;
    BlobData* pTuids = nullptr;
    u32 count = 0;
    u32 status = readUserFingers(ctx, &pSubIds, &pTuids, &count, pLeaveMenu);
    if (status != KRO_RESULT_OK) return status;
    printFingerTable(pSubIds, pTuids, count, kTuidBytesShort);
    // With no enrolled fingers there is no row to ask for: only the empty table is printed.
    if (count != 0) {
        u32 row = 0;
        u32 rowStatus = readRow(count, &row, pLeaveMenu);
        if (rowStatus == KRO_RESULT_OK) {
            // Converts the 1-based row to the list index.
            status = deleteTemplate(ctx->hDevice, &ctx->dbPath, &pTuids[row - 1]);
        } else if (*pLeaveMenu) {
            status = rowStatus;
        }
    }
    // Both lists are freed on every path once readUserFingers has succeeded.
    freeBlobList(pSubIds, count);
    freeBlobList(pTuids, count);
    return status;
}

u32 listEnrolledUsers(AppContext* ctx, bool* pLeaveMenu) {
    CON_PRINT("*****  Get Enrolled Users List  *****\n");
    BlobData* pUsers = nullptr;
    u32 count = 0;
    u32 status = zelGetEnrolledUserList(ctx->hDevice, &ctx->dbPath, &pUsers, &count);
    if (status != KRO_RESULT_OK) {
        CON_PRINT(ZET_TEXT_FAILED, status);
        // The list is freed on failure too, in case the call left one behind.
        freeBlobList(pUsers, count);
        *pLeaveMenu = true;
        return status;
    }
    CON_PRINT("Number of users = %d\n", count);
    for (u32 i = 0; i < count; ++i) {
        // Names are printed by their length, so no terminating NUL is needed; a name with null
        // data prints an empty line.
        const int length = pUsers[i].pData != nullptr ? static_cast<int>(pUsers[i].length) : 0;
        CON_PRINT("%.*s\n", length, length != 0 ? reinterpret_cast<const char*>(pUsers[i].pData) : "");
    }
    freeBlobList(pUsers, count);
    return status;
}

u32 listEnrolledFingers(AppContext* ctx, bool* pLeaveMenu) {
    CON_PRINT("*****  Get Enrolled Finger List  *****\n");
    BlobData* pSubIds = nullptr;
    BlobData* pTuids = nullptr;
    u32 count = 0;
    u32 status = readUserFingers(ctx, &pSubIds, &pTuids, &count, pLeaveMenu);
    if (status != KRO_RESULT_OK) return status;
    // The listing shows the full 16-byte cap; the remove and property entries show 15.
    printFingerTable(pSubIds, pTuids, count, kTuidBytesAll);
    freeBlobList(pSubIds, count);
    freeBlobList(pTuids, count);
    return status;
}

// 'i' sets a property, 'j' gets one, and any other kind deletes one. Each kind walks the same
// steps: table, row, property id, data (set only), open storage, the operation, close storage.
// Every exit after the lists were read goes through done, which frees data and both lists.
u32 templatePropertyEntry(AppContext* ctx, u32 kind, bool* pLeaveMenu) {
    if (kind == 'i') {
        CON_PRINT("*****  Set Template property     *****\n");
    } else if (kind == 'j') {
        CON_PRINT("*****  Get Template property     *****\n");
    } else {
        CON_PRINT("*****  Delete Template property     *****\n");
    }
    BlobData* pSubIds = nullptr;
    BlobData* pTuids = nullptr;
    u32 count = 0;
    BlobData data = {0, nullptr};
    u32 status = readUserFingers(ctx, &pSubIds, &pTuids, &count, pLeaveMenu);
    if (status != KRO_RESULT_OK) return status;
    printFingerTable(pSubIds, pTuids, count, kTuidBytesShort);
    u32 row = 0;
    u8 idBytes[4];
    // The property id is sent as the 4-byte buffer that kro::storeLe32 fills from the number
    // typed.
    BlobData propertyId = {sizeof(idBytes), idBytes};
    // Without a row there is no template to act on: the entry ends with the table.
    if (count == 0) goto done;
    status = readRow(count, &row, pLeaveMenu);
    if (status != KRO_RESULT_OK) {
        // A row outside the table ends the entry as a success; only invalid input keeps the error.
        if (!*pLeaveMenu) status = KRO_RESULT_OK;
        goto done;
    }
    {
        CON_PRINT("Please enter property id: ");
        u32 id = 0;
        status = readNumber(&id, inputStream);
        if (status != KRO_RESULT_OK) {
            CON_PRINT("Invalid input\n");
            *pLeaveMenu = true;
            goto done;
        }
        kro::storeLe32(idBytes, id);
    }
    if (kind == 'i') {
        status = _readBlobFromConsole(&data, "Enter property data: ");
        if (status != KRO_RESULT_OK) {
            CON_PRINT("Invalid input\n");
            *pLeaveMenu = true;
            goto done;
        }
    }
    // If storage fails to open, its status is returned and close is not called.
    status = zelStgOpen(ctx->hDevice, &ctx->dbPath);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("Storage open failed %d", status);
        goto done;
    }
    {
        BlobData tuid = pTuids[row - 1];
        u32 result;
        if (kind == 'i') {
            result = zelStgSetTemplateProperty(ctx->hDevice, &tuid, &propertyId, &data);
        } else if (kind == 'j') {
            result = zelStgGetTemplateProperty(ctx->hDevice, &tuid, &propertyId, &data);
            // On KRO_RESULT_GEN_BUFFER_TOO_SMALL the length left in data is taken as the size to
            // allocate, and the get runs again into a zeroed buffer of that size.
            if (result == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
                const u32 needed = data.length;
                data.pData = static_cast<u8*>(PAL_MEM_ALLOC(needed));
                if (data.pData == nullptr) {
                    ZET_LOG_ERROR("Memory allocation failed.\n");
                    // The length is cleared so that data stays empty after the failed allocation;
                    // storage is still closed below.
                    data.length = 0;
                    result = KRO_RESULT_SYS_OUT_OF_MEMORY;
                } else {
                    palMemSet(data.pData, 0, needed);
                    result = zelStgGetTemplateProperty(ctx->hDevice, &tuid, &propertyId, &data);
                }
            }
        } else {
            result = zelStgDeleteTemplateProperty(ctx->hDevice, &tuid, &propertyId);
        }
        if (result != KRO_RESULT_OK) {
            CON_PRINT(ZET_TEXT_FAILED, result);
        } else {
            CON_PRINT(ZET_TEXT_SUCCEEDED);
            if (kind == 'j') {
                // Property data is printed as text within its length.
                const int length = data.pData != nullptr ? static_cast<int>(data.length) : 0;
                CON_PRINT("Property data: %.*s\n", length,
                          length != 0 ? reinterpret_cast<const char*>(data.pData) : "");
            }
        }
    }
    // The returned status is the close's; the operation's own result is only printed above.
    status = zelStgClose(ctx->hDevice);

done:
    freeBlob(&data);
    freeBlobList(pSubIds, count);
    freeBlobList(pTuids, count);
    return status;
}
