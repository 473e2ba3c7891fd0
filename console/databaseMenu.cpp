// The database menu: erase the sensor's database, and set, get or delete a common
// property. Each operation opens storage on the console's database path, does its
// work and closes storage again, also after a failure.
#include "engTest.h"
#include "kroBytes.h"

// Menu keys and the property id are read from inputStream, while the set-property case reads its
// data line from this stream, so the two inputs can come from different sources.
PalFile* propertyDataStream = stdin;

namespace {

// readDataLine counts the newline in the size, so a data line of up to 259 characters fits, and
// the blob stored from it is at most 260 bytes with its terminating zero.
const u32 kPropertyDataLineSize = 260;

// The property id as a 4-byte blob; false after "Invalid input".
bool readPropertyId(u8 (&idBytes)[4], u32* pStatus) {
    CON_PRINT("Enter Property Id:");
    // readNumber accepts one to three digits followed by a newline, so the id lies between 0 and
    // 999: "42" gives 42, while "1234" or "4x" is refused and the rest of its line is consumed.
    u32 id = 0;
    *pStatus = readNumber(&id, inputStream);
    // The caller gets readNumber's refusal in *pStatus and leaves the menu with it.
    if (*pStatus != KRO_RESULT_OK) {
        CON_PRINT("Invalid input\n");
        return false;
    }
    // Writes the number into all four bytes of the buffer that the menu's id blob points at.
    kro::storeLe32(idBytes, id);
    return true;
}

// An id needs data and at least two bytes. The menu's ids are always four bytes long, so any id
// that readPropertyId produced passes.
bool validId(const BlobData* pId) { return pId != nullptr && pId->pData != nullptr && pId->length >= 2; }

}  // namespace

u32 zelEngDatabaseErase(AppContext* ctx) {
    ZET_TRACE_ENTER("zelEngDatabaseErase");
    u32 status = zelStgOpen(ctx->hDevice, &ctx->dbPath);
    if (status != KRO_RESULT_OK) {
        ZET_LOG_ERROR("zelStgOpen() failed (%d)", status);
    } else {
        status = zelStgErase(ctx->hDevice);
        if (status != KRO_RESULT_OK) ZET_LOG_ERROR("zelStgErase() failed (%d)", status);
    }
    // The status returned is the open failure if there was one, otherwise the erase result;
    // closing does not change it.
    zelStgClose(ctx->hDevice);
    ZET_TRACE_EXIT("zelEngDatabaseErase");
    return status;
}

u32 zelEngSetCommonProperty(AppContext* ctx, BlobData* pId, BlobData* pData) {
    ZET_TRACE_ENTER("zelEngSetCommonProperty");
    u32 status = KRO_RESULT_OK;
    // A missing id, missing data or an id shorter than two bytes is reported as a null pointer.
    // The close below is still reached even though storage was never opened.
    if (!validId(pId) || pData == nullptr || pData->pData == nullptr) {
        ZET_LOG_WARNING("Invalid input param");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        status = zelStgOpen(ctx->hDevice, &ctx->dbPath);
        if (status != KRO_RESULT_OK) {
            ZET_LOG_ERROR("zelStgOpen() failed (%d)", status);
        } else {
            status = zelStgSetCommonProperty(ctx->hDevice, pId, pData);
            if (status != KRO_RESULT_OK) ZET_LOG_ERROR("zelStgSetCommonProperty() failed (%d)", status);
        }
    }
    zelStgClose(ctx->hDevice);
    ZET_TRACE_EXIT("zelEngSetCommonProperty");
    return status;
}

u32 zelEngDeleteCommonProperty(AppContext* ctx, BlobData* pId) {
    ZET_TRACE_ENTER("zelEngDeleteCommonProperty");
    u32 status = KRO_RESULT_OK;
    // Same parameter rule as setting a property, but without a data blob.
    if (!validId(pId)) {
        ZET_LOG_WARNING("Invalid input param");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        status = zelStgOpen(ctx->hDevice, &ctx->dbPath);
        if (status != KRO_RESULT_OK) {
            ZET_LOG_ERROR("zelStgOpen() failed (%d)", status);
        } else {
            status = zelStgDeleteCommonProperty(ctx->hDevice, pId);
            if (status != KRO_RESULT_OK) ZET_LOG_ERROR("zelStgDeleteCommonProperty() failed (%d)", status);
        }
    }
    zelStgClose(ctx->hDevice);
    ZET_TRACE_EXIT("zelEngDeleteCommonProperty");
    return status;
}

u32 zelEngGetCommonProperty(AppContext* ctx, BlobData* pId, BlobData* pValue) {
    ZET_TRACE_ENTER("zelEngGetCommonProperty");
    u32 status = KRO_RESULT_OK;
    if (!validId(pId) || pValue == nullptr) {
        ZET_LOG_WARNING("Invalid input param");
        status = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        status = zelStgOpen(ctx->hDevice, &ctx->dbPath);
        if (status != KRO_RESULT_OK) {
            ZET_LOG_ERROR("zelStgOpen() failed (%d)", status);
        } else {
            // The first call has no buffer. A stored value is expected to answer with
            // KRO_RESULT_GEN_BUFFER_TOO_SMALL and its size in value.length. Any other status, OK
            // included, is returned with *pValue left untouched.
            BlobData value = {0, nullptr};
            status = zelStgGetCommonProperty(ctx->hDevice, pId, &value);
            if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
                // For example, a 5-byte value reports a length of 5, so a 6-byte block is
                // allocated and cleared, and 5 bytes are offered to the second call.
                const u32 needed = value.length;
                // One byte more than the value, always zero: the value is text to
                // whoever prints it, and its length stays the database's.
                value.pData = static_cast<u8*>(PAL_MEM_ALLOC(needed + 1));
                if (value.pData == nullptr) {
                    ZET_LOG_ERROR("Memory allocation failed.\n");
                    status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                } else {
                    palMemSet(value.pData, 0, needed + 1);
                    value.length = needed;
                    status = zelStgGetCommonProperty(ctx->hDevice, pId, &value);
                    if (status == KRO_RESULT_OK) {
                        // The zero goes right after the bytes the second call reported, but never
                        // beyond the extra byte: a reported length of 3 puts it at index 3, and 7
                        // or more puts it at index 5.
                        value.pData[value.length < needed ? value.length : needed] = 0;
                        *pValue = value;
                        // The block now belongs to *pValue and the caller must free it. Clearing
                        // the local pointer keeps the free below from releasing it.
                        value.pData = nullptr;
                        ZET_LOG_ERROR("zelStgGetCommonProperty pPropertyValue.pData (%s)",
                                      reinterpret_cast<const char*>(pValue->pData));
                    } else if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
                        ZET_LOG_WARNING("The requested record does not exist in database.");
                    } else {
                        ZET_LOG_ERROR("zelStgGetCommonProperty failed (%d)", status);
                    }
                    if (value.pData != nullptr) PAL_MEM_FREE(value.pData);
                }
            } else if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
                ZET_LOG_WARNING("The requested record does not exist in database.");
            }
        }
    }
    zelStgClose(ctx->hDevice);
    ZET_TRACE_EXIT("zelEngGetCommonProperty");
    return status;
}

// The loop ends only on key '0', a failed erase, or a refused property id. Set, get and delete
// failures are printed and the menu is shown again, and so is an unreadable key.
u32 zelEngTestdatabaseAPI(AppContext* ctx) {
    for (;;) {
        u32 key = 0;
        if (!chooseFromMenu(ctx,
                            "[ 1 ]  Erase Database\n[ 2 ]  Set Common Property\n[ 3 ]  Get Common Property\n"
                            "[ 4 ]  Delete Common Property\n[ 0 ]  Exit\n",
                            &key))
            continue;
        u32 status = KRO_RESULT_OK;
        u8 idBytes[4];
        // The id blob always points at the four bytes readPropertyId fills in before each set, get
        // or delete.
        BlobData id = {sizeof(idBytes), idBytes};
        switch (key) {
            case '0':
                return KRO_RESULT_OK;
            case '1':
                CON_PRINT("\n*****   Erase Database  *****\n");
                status = zelEngDatabaseErase(ctx);
                if (status != KRO_RESULT_OK) {
                    CON_PRINT(ZET_TEXT_FAILED, status);
                    return status;
                }
                CON_PRINT(ZET_TEXT_SUCCEEDED);
                break;
            case '2': {
                // A refused id leaves the whole menu with readNumber's status.
                if (!readPropertyId(idBytes, &status)) return status;
                CON_PRINT("Enter Property Data:");
                char line[kPropertyDataLineSize];
                // The data line always comes from standard input. An empty line is
                // data (one zero byte); the end of standard input and a line too long
                // for the buffer are refused. Either way the menu goes on: the next
                // answer of an automation file is meant for it.
                status = readDataLine(line, sizeof(line), propertyDataStream);
                if (status != KRO_RESULT_OK) {
                    if (status == KRO_RESULT_GEN_NO_MORE_ENTRIES) {
                        CON_PRINT("Property data is read from standard input; none was given.\n");
                    } else {
                        CON_PRINT("Invalid input\n");
                    }
                    break;
                }
                // The length counts the terminating zero, so the line "abc" is stored as a 4-byte
                // blob.
                BlobData data = {palStrLen(line) + 1, reinterpret_cast<u8*>(line)};
                status = zelEngSetCommonProperty(ctx, &id, &data);
                if (status != KRO_RESULT_OK) {
                    CON_PRINT(ZET_TEXT_FAILED, status);
                } else {
                    CON_PRINT(ZET_TEXT_SUCCEEDED);
                }
                break;
            }
            case '3': {
                if (!readPropertyId(idBytes, &status)) return status;
                BlobData value = {0, nullptr};
                status = zelEngGetCommonProperty(ctx, &id, &value);
                if (status != KRO_RESULT_OK) {
                    CON_PRINT(ZET_TEXT_FAILED, status);
                } else {
                    CON_PRINT(ZET_TEXT_SUCCEEDED);
                    // The precision limits printing to value.length bytes, so nothing beyond the
                    // reported value is read; with no data an empty string is printed.
                    CON_PRINT("Property value: %.*s\n", static_cast<int>(value.pData != nullptr ? value.length : 0),
                              value.pData != nullptr ? reinterpret_cast<const char*>(value.pData) : "");
                }
                // Frees the block that a successful get handed over; after a failure value.pData
                // is still null and nothing is freed.
                if (value.pData != nullptr) PAL_MEM_FREE(value.pData);
                break;
            }
            case '4':
                if (!readPropertyId(idBytes, &status)) return status;
                status = zelEngDeleteCommonProperty(ctx, &id);
                if (status != KRO_RESULT_OK) {
                    CON_PRINT(ZET_TEXT_FAILED, status);
                } else {
                    CON_PRINT(ZET_TEXT_SUCCEEDED);
                }
                break;
            default:
                CON_PRINT("Invalid mode.\n");
                break;
        }
    }
}
