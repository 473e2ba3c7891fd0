// The security menu (pair and unpair, keeping the registry's copy of the pairing data
// in step) and the sensor-session menu.
#include "engTest.h"
#include "palPersistentData.h"

namespace {

// Pairing writes the pairing data to this key and value, and unpairing deletes it, so the registry
// holds data only while the device is paired.
const char kSecurityKey[] = "SOFTWARE\\Brel\\Security";
const char kPairingValue[] = "PairingData";

// Pairing data and the blobs that carry it are wiped before they go.
void freeSecretBlob(BlobData* pBlob) {
    // A blob with no buffer is only reset. Wiping before the free keeps the secret out of released
    // memory. Zeroing both fields makes a second call a no-op, so the blob can be freed on every
    // exit path without a double free.
    if (pBlob->pData != nullptr) {
        palMemWipe(pBlob->pData, pBlob->length);
        PAL_MEM_FREE(pBlob->pData);
    }
    pBlob->pData = nullptr;
    pBlob->length = 0;
}

// Both zelSecurityDoPair and zelSecurityUnPair fit this signature, so one loop drives either of
// them.
typedef u32 (*SecurityStep)(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut);

// The log texts of one loop.
struct LoopTexts {
    const char* completed;
    const char* repeat;
    const char* unexpected;  // takes the action id
};

// Each unexpected text is a format string; runSecurityLoop fills it with the action id through
// palSnprintf.
const LoopTexts kPairTexts = {"zelSecurityDoPair completed.\n", "zelSecurityDoPair - repeat initialization...\n",
                              "Unexpected action ID %x in zelSecurityDoPair"};
const LoopTexts kUnpairTexts = {"zelSecurityUnPair completed.\n", "zelSecurityUnPair - repeat initialization...\n",
                                "Unexpected action ID %x in zelSecurityUnPair"};

// The resumable loop of pairing and unpairing. The data of a step's output becomes the
// next step's input; a 116 gets an output of the reported size; the output of the
// final pairing step is handed out in *pFinal (when pFinal is given). Every buffer is
// freed on every path.
u32 runSecurityLoop(AppContext* ctx, SecurityStep step, const LoopTexts& texts, BlobData* pFinal) {
    // The first step runs with an empty input and output, and a zeroed action.
    ActionInfo action = {0, 0};
    BlobData input = {0, nullptr};
    BlobData output = {0, nullptr};
    u32 status = KRO_RESULT_GEN_INVALID;
    for (;;) {
        status = step(ctx->hDevice, &action, &input, &output);
        // Each step's input is freed as soon as the step returns, so an input lives for one call
        // only.
        freeSecretBlob(&input);
        // When the buffer is too small, output.length holds the size the step asked for. A zeroed
        // buffer of that size replaces the old one, and the step runs again.
        if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
            const u32 needed = output.length;
            freeSecretBlob(&output);
            // A reported size of 0 still gets a 1-byte allocation, while the length stays 0.
            output.pData = static_cast<u8*>(PAL_MEM_ALLOC(needed != 0 ? needed : 1u));
            if (output.pData == nullptr) {
                ZET_LOG_ERROR("Memory allocation failed.\n");
                status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                break;
            }
            palMemSet(output.pData, 0, needed != 0 ? needed : 1u);
            output.length = needed;
            continue;
        }
        // Output with data has exactly one owner next. If the loop is done and the caller asked
        // for the result, it goes to *pFinal. If the loop is not done, it becomes the next step's
        // input. If it is done and no result was asked for, it is wiped here.
        if (output.pData != nullptr && output.length != 0) {
            if (action.action == ACTION_DONE && pFinal != nullptr) {
                *pFinal = output;
            } else if (action.action != ACTION_DONE) {
                input = output;
            } else {
                freeSecretBlob(&output);
            }
            // The handed-off buffer is forgotten here, so the frees below cannot release it a
            // second time.
            output = {0, nullptr};
        } else {
            freeSecretBlob(&output);
        }
        // A failing step ends the loop only after its output has been handed off or freed.
        if (status != KRO_RESULT_OK) break;
        if (action.action == ACTION_DONE) {
            ZET_LOG_STATUS("%s", texts.completed);
            break;
        }
        // The step is called again, after sleeping for action.value when that value is positive.
        if (action.action == ACTION_CALL_AGAIN_AFTER) {
            ZET_LOG_WARNING("%s", texts.repeat);
            if (action.value > 0) palSleep(static_cast<u32>(action.value));
        } else if (action.action == ACTION_HARD_RESET) {
            // The loop goes on after the reset, so the next step sees the device as the reset left
            // it.
            ZET_LOG_WARNING("Performing hard reset...\n");
            // The next step's status tells how the reset went.
            zelDeviceHardReset(ctx->hDevice);
        } else {
            // Any action other than done, call-again or hard-reset ends the loop as a general
            // error.
            char line[96];
            palSnprintf(line, sizeof(line), texts.unexpected, action.action);
            ZET_LOG_ERROR("%s", line);
            status = KRO_RESULT_GEN_ERROR;
            break;
        }
    }
    freeSecretBlob(&input);
    freeSecretBlob(&output);
    // A step can report done with output and still fail. That output already sits in *pFinal, so
    // it is wiped here and the caller never gets data from a failed pairing.
    if (status != KRO_RESULT_OK && pFinal != nullptr) freeSecretBlob(pFinal);
    return status;
}

}  // namespace

u32 pairDevice(AppContext* ctx) {
    CON_PRINT("\n*****    Pair Device     *****\n");
    BlobData pairingData = {0, nullptr};
    // pairingData is filled only when the final step returned data.
    u32 status = runSecurityLoop(ctx, zelSecurityDoPair, kPairTexts, &pairingData);
    if (status != KRO_RESULT_OK) {
        ZET_LOG_ERROR("zelSecurityDoPair failed (%d)", status);
        CON_PRINT("Device pairing failed\n");
        return status;
    }
    // A pairing that finishes without data leaves the registry unchanged and still counts as
    // success.
    if (pairingData.pData != nullptr) {
        status = palSetPersistentDataBinaryValue(kSecurityKey, kPairingValue, pairingData.pData, pairingData.length);
        // The pairing data is wiped right after the write, whether or not the write succeeded.
        freeSecretBlob(&pairingData);
        if (status != KRO_RESULT_OK) {
            CON_PRINT("palSetPersistentDataBinaryValue failed (%d)\n", status);
            return status;
        }
    }
    CON_PRINT("Device successfully paired.\n");
    return KRO_RESULT_OK;
}

u32 unpairDevice(AppContext* ctx) {
    CON_PRINT("\n*****    Unpair Device   *****\n");
    // Unpairing keeps no result: the loop wipes the final output itself.
    u32 status = runSecurityLoop(ctx, zelSecurityUnPair, kUnpairTexts, nullptr);
    if (status != KRO_RESULT_OK) {
        ZET_LOG_ERROR("zelSecurityUnPair failed (%d)", status);
        CON_PRINT("Device unpairing failed\n");
        return status;
    }
    // A key that was never written holds no pairing data: nothing to delete.
    status = palDeletePersistentDataValue(kSecurityKey, kPairingValue);
    if (status != KRO_RESULT_OK && status != KRO_RESULT_SYS_FILE_OPEN_FAILED) {
        CON_PRINT("palDeletePersistentDataValue failed (%d)\n", status);
        return status;
    }
    CON_PRINT("Device successfully unpaired\n");
    return KRO_RESULT_OK;
}

// A failed pair or unpair leaves the menu and returns its status; an invalid key prints a note and
// shows the menu again.
u32 securityHandler(AppContext* ctx) {
    u32 status = KRO_RESULT_OK;
    for (;;) {
        u32 key = 0;
        // When no key is chosen, the menu is shown again.
        if (!chooseFromMenu(ctx,
                            "[ 1 ]  Pair Device \n[ 2 ]  Unpair Device \n[ 0 ]  Exit\n",
                            &key))
            continue;
        switch (key) {
            case '0':
                return KRO_RESULT_OK;
            case '1':
                status = pairDevice(ctx);
                if (status != KRO_RESULT_OK) return status;
                break;
            case '2':
                status = unpairDevice(ctx);
                if (status != KRO_RESULT_OK) return status;
                break;
            default:
                CON_PRINT("Invalid mode.\n");
                break;
        }
    }
}

u32 sessionHandler(AppContext* ctx) {
    for (;;) {
        u32 key = 0;
        if (!chooseFromMenu(ctx,
                            "[ 1 ]  StartSession (forced) \n[ 2 ]  StartSession (not forced) \n[ 3 ]  End Session \n"
                            "[ 0 ]  Exit\n",
                            &key))
            continue;
        switch (key) {
            case '0':
                return KRO_RESULT_OK;
            case '1':
            case '2': {
                CON_PRINT("\n*****    Start Session     *****\n");
                u32 started = 0;
                // Key 1 starts the session with the forced flag set to 1, and key 2 with it set to
                // 0.
                const u32 status = zelDeviceSessionStart(ctx->hDevice, key == '1' ? 1u : 0u, &started);
                if (status != KRO_RESULT_OK) {
                    CON_PRINT("zelDeviceSessionStart failed with %d\n", status);
                    return status;
                }
                CON_PRINT("zelDeviceSessionStart success. sessionStarted is %d\n", started);
                break;
            }
            case '3': {
                CON_PRINT("\n*****    End Session   *****\n");
                const u32 status = zelDeviceSessionEnd(ctx->hDevice);
                if (status != KRO_RESULT_OK) {
                    CON_PRINT("zelDeviceSessionEnd failed with %d\n", status);
                    return status;
                }
                CON_PRINT("zelDeviceSessionEnd success.\n");
                break;
            }
            default:
                CON_PRINT("Invalid mode.\n");
                break;
        }
    }
}
