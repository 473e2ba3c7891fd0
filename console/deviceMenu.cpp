// The device menu ("Others"): device information, a capture in one of three capture
// modes, the firmware update loop, the in-system test placeholders, the LED test and
// the upload of the sensor configuration file.
#include "engTest.h"

namespace {

// The name has no directory, so the file is looked for relative to the process's working
// directory.
const char kSensorConfigFile[] = "sensorCfg.bin";

// Only types 1 to 7 print a name. Any other type prints nothing, which is why deviceInfoEntry
// handles those before calling this.
void printSensorType(u32 type) {
    switch (type) {
        case 1: CON_PRINT("DORSK (%d)", type); break;
        case 2: CON_PRINT("BRONLE (%d)", type); break;
        case 3: CON_PRINT("EMBRIDE (%d)", type); break;
        case 4: CON_PRINT("CADWIN (%d)", type); break;
        case 5: CON_PRINT("FARROWIND (%d)", type); break;
        case 6: CON_PRINT("GLENHOLT RISE (%d)", type); break;
        case 7: CON_PRINT("HALVEN (%d)", type); break;
        default: break;
    }
}

// Reads a mode key, maps it to capture flags, and runs captureImage with captureEventCallback and
// ctx as its context. A failed capture sets *pLeaveMenu so that othersHandler returns its status.
// Any key other than 1 to 3, '0' included, prints a message and returns OK without capturing.
u32 captureEntry(AppContext* ctx, bool* pLeaveMenu) {
    if (!ctx->bHideMenus) {
        CON_PRINT("\nChoose the mode\n\n");
        CON_PRINT("[ 1 ]  FP Capture 1 (FW-Based)\n[ 2 ]  FP Capture 2 (FW-Based, No FS, NO Trigger Mode)\n"
                  "[ 3 ]  FP Capture 3 (Immediate mode)\n[ 0 ]  Exit\n");
    }
    u32 key = 0;
    // After a hang-up or at the end of the input readMenuKey gives '0', which ends up in the
    // default case below.
    if (readMenuKey(&key) != KRO_RESULT_OK) {
        CON_PRINT("Invalid input\n");
        return KRO_RESULT_GEN_INVALID;
    }
    // It is built before the key is checked, so it lives across the captureImage call and is
    // destroyed on every return path.
    InputPollGuard poll(ctx);
    u32 flags = 0;
    switch (key) {
        case '1': flags = ZEL_UTIL_CAPTURE_MODE_7; break;
        case '2': flags = ZEL_UTIL_CAPTURE_MODE_5; break;
        case '3': flags = ZEL_UTIL_CAPTURE_NO_IMAGE; break;
        default:
            CON_PRINT("Wrong input!!!\n");
            return KRO_RESULT_OK;
    }
    // The chosen flags are kept in ctx, the same object passed as the callback's context.
    ctx->captureImageFlags = flags;
    u32 status = captureImage(ctx, flags, nullptr, nullptr, 0, captureEventCallback, ctx);
    if (status != KRO_RESULT_OK) {
        // These three statuses get an explanatory line before the common failure line.
        if (status == KRO_RESULT_GEN_OPERATION_CANCELED) {
            CON_PRINT("The fingerprint capture was stopped.");
        } else if (status == KRO_RESULT_GEN_TIMEOUT) {
            CON_PRINT("Wait for FINGER REMOVED is timed out. ");
        } else if (status == KRO_RESULT_SENSOR_CALIBRATION_RETRY) {
            CON_PRINT("Calibration failure. Remove finger on sensor and then retry operation\n");
        }
        CON_PRINT(ZET_TEXT_FAILED, status);
        *pLeaveMenu = true;
        return status;
    }
    CON_PRINT(ZET_TEXT_SUCCEEDED);
    // Latency figures are shown only after a successful capture.
    showLatencyProfiling(ctx, 1);
    return status;
}

// Keys '1' to '5' pass their digit as the LED event, '6' turns the LED off, and '0' and unknown
// keys return OK. The LED call's status goes back to othersHandler, which stays in its menu.
u32 ledEntry(AppContext* ctx) {
    if (!ctx->bHideMenus) {
        CON_PRINT("\nChoose the mode\n\n");
        CON_PRINT("[ 1 ]  LED Ready for capture\n[ 2 ]  LED Enroll Accept\n[ 3 ]  LED Enroll Reject\n"
                  "[ 4 ]  LED Identify Accept\n[ 5 ]  LED Identify Reject\n[ 6 ]  LED Off\n[ 0 ]  Exit\n");
    }
    u32 key = 0;
    if (readMenuKey(&key) != KRO_RESULT_OK) {
        CON_PRINT("Invalid input\n");
        return KRO_RESULT_GEN_INVALID;
    }
    // For example, key '3' becomes event 3, the Enroll Reject entry in the menu above.
    if (key >= '1' && key <= '5') return zelUtilSetLedEvent(ctx->hZelSession, static_cast<u8>(key - '0'));
    if (key == '6') return zelUtilSetLedEvent(ctx->hZelSession, ZEL_UTIL_LED_EVENT_OFF);
    if (key == '0') return KRO_RESULT_OK;
    CON_PRINT("Wrong input!!!\n");
    return KRO_RESULT_OK;
}

}  // namespace

// The info record is zeroed before the query. A query failure returns its status without leaving
// the menu. An unknown sensor type prints only that type and asks to leave the menu while still
// returning OK.
u32 deviceInfoEntry(AppContext* ctx, bool* pLeaveMenu) {
    ZelDeviceInfo info;
    palMemSet(&info, 0, sizeof(info));
    CON_PRINT("\n*****  Get Device Info  *****\n");
    u32 status = zelDeviceInfoGet(ctx->hDevice, &info);
    if (status != KRO_RESULT_OK) {
        // Nothing was read: no record is shown.
        ZET_LOG_ERROR("zelDeviceInfoGet failed (%d)", status);
        CON_PRINT(ZET_TEXT_FAILED, status);
        return status;
    }
    CON_PRINT("Sensor: ");
    // This range matches exactly the types printSensorType can name.
    if (info.sensorType < 1 || info.sensorType > 7) {
        CON_PRINT("Unknown (%d)\n", info.sensorType);
        *pLeaveMenu = true;
        return KRO_RESULT_OK;
    }
    printSensorType(info.sensorType);
    CON_PRINT("\nProduct ID: %d", info.productId);
    CON_PRINT("\nTransport Type: ");
    if (info.transportType == 1) {
        CON_PRINT("USB (Universal Serial Bus).");
    } else if (info.transportType == 2) {
        CON_PRINT("SPI (Serial Peripheral Interface).");
    } else {
        CON_PRINT("Unknown sensor type.");
    }
    // Major 1, minor 2 and build 35 print as "01.02.0035".
    CON_PRINT("\nFW Version: %02d.%02d.%04u", info.fwMajor, info.fwMinor, info.fwBuildNum);
    // Only the first six serial-number bytes are printed, each as two hex digits; the bytes 0x0a
    // and 0xff print as "0aff".
    CON_PRINT("\nSerial number: %2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", info.serialNumber[0], info.serialNumber[1],
              info.serialNumber[2], info.serialNumber[3], info.serialNumber[4], info.serialNumber[5]);
    CON_PRINT("\nVID: %02x", info.vid);
    CON_PRINT("\nPID: %02x", info.pid);
    CON_PRINT("\nDevice Pairing Status %d", info.pairingStatus);
    CON_PRINT("\n");
    return KRO_RESULT_OK;
}

// Steps zelDeviceUpdateProcess until it answers ACTION_DONE, keeping the action, input and output
// blobs across calls. The input stays empty throughout. The loop also stops on any failing status,
// a failed allocation, or an action it does not know, which is turned into KRO_RESULT_GEN_ERROR.
u32 firmwareUpdateEntry(AppContext* ctx) {
    ActionInfo action = {0, 0};
    BlobData input = {0, nullptr};
    BlobData output = {0, nullptr};
    u32 status = KRO_RESULT_GEN_INVALID;
    for (;;) {
        status = zelDeviceUpdateProcess(ctx->hDevice, &action, &input, &output);
        if (status == KRO_RESULT_GEN_BUFFER_TOO_SMALL) {
            // The size the step needs comes back in output.length. The old block is released
            // before a block of that size replaces it.
            const u32 needed = output.length;
            if (output.pData != nullptr) PAL_MEM_FREE(output.pData);
            output.pData = static_cast<u8*>(PAL_MEM_ALLOC(needed));
            if (output.pData == nullptr) {
                ZET_LOG_ERROR("Memory allocation failed.\n");
                output.length = 0;
                status = KRO_RESULT_SYS_OUT_OF_MEMORY;
                break;
            }
            palMemSet(output.pData, 0, needed);
            output.length = needed;
            // The step is asked again with room for its output.
            continue;
        }
        if (status != KRO_RESULT_OK) {
            ZET_LOG_ERROR("zelDeviceUpdateProcess failed (%d)", status);
            break;
        }
        if (action.action == ACTION_DONE) {
            ZET_LOG_STATUS("zelDeviceUpdateProcess completed.\n");
        } else if (action.action == ACTION_CALL_AGAIN_AFTER) {
            ZET_LOG_WARNING("zelDeviceUpdateProcess - repeat initialization...\n");
            // A positive value is handed to palSleep before the next step; zero or less repeats
            // the step at once.
            if (action.value > 0) palSleep(static_cast<u32>(action.value));
        } else if (action.action == ACTION_HARD_RESET) {
            ZET_LOG_WARNING("Performing hard reset...\n");
            // The next step's status tells how the reset went.
            zelDeviceHardReset(ctx->hDevice);
        } else {
            ZET_LOG_ERROR("Unexpected action ID %x in zelDeviceUpdateProcess", action.action);
            status = KRO_RESULT_GEN_ERROR;
            break;
        }
        // After a wait or a reset the loop calls the update step again; only ACTION_DONE ends it
        // with OK.
        if (action.action == ACTION_DONE) break;
    }
    // Every outcome is told on standard output, the failures included.
    if (status == KRO_RESULT_OK) {
        CON_PRINT("MFW updated sucessfully\n");
    } else {
        CON_PRINT("MFW update failed with (%d)\n", status);
    }
    // Freed once here, which covers every way out of the loop.
    if (output.pData != nullptr) PAL_MEM_FREE(output.pData);
    return status;
}

// Returns KRO_RESULT_GEN_NOT_IMPLEMENTED for every key. othersHandler keeps that status but stays
// in its menu, except for '0'.
u32 istTestHandler(AppContext* ctx, u32 key) {
    (void)ctx;
    (void)key;
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 quavIstTestHandler(AppContext* ctx) {
    (void)ctx;
    CON_PRINT("*****  QUAV IST test is not enabled ! *****\n\n");
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

// Finds the file's size by seeking to its end and back, reads it whole into one block, and hands
// that block to the device as the sensor configuration. After a successful open, the file is
// closed and the block freed on every path.
u32 setSensorConfiguration(AppContext* ctx) {
    PalFile* file = palFileOpen(kSensorConfigFile, "rb");
    if (file == nullptr) {
        CON_PRINT("Failed to open %s file\n", kSensorConfigFile);
        return KRO_RESULT_SYS_FILE_OPEN_FAILED;
    }
    u32 status = KRO_RESULT_OK;
    u8* data = nullptr;
    i32 size = 0;
    // For a file just opened the start position is 0, so a 512-byte file gives a size of 512 and
    // the read resumes from the beginning.
    const i32 start = palFileTell(file);
    if (start < 0 || palFileSeek(file, 0, SEEK_END) != 0 || (size = palFileTell(file)) < 0 ||
        palFileSeek(file, start, SEEK_SET) != 0) {
        CON_PRINT("Failed to read sensor config\n");
        status = KRO_RESULT_SYS_FILE_READ_FAILED;
    } else {
        // An empty file still gets a block, so the read below is the one check.
        data = static_cast<u8*>(PAL_MEM_ALLOC(static_cast<u32>(size) != 0 ? static_cast<u32>(size) : 1u));
        if (data == nullptr) {
            ZET_LOG_ERROR("Memory allocation failed.\n");
            status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else if (palFileRead(data, 1, static_cast<u32>(size), file) != static_cast<u32>(size)) {
            CON_PRINT("Failed to read sensor config\n");
            status = KRO_RESULT_SYS_FILE_READ_FAILED;
        } else {
            BlobData blob = {static_cast<u32>(size), data};
            status = zelSetParamBlob(ctx->hDevice, ZEL_PARAM_ID_SENSOR_CONFIG, &blob);
            if (status != KRO_RESULT_OK) CON_PRINT("zelSetParamBlob Failed: %d\n", status);
        }
    }
    palFileClose(file);
    if (data != nullptr) PAL_MEM_FREE(data);
    return status;
}

u32 sensorTestExec(AppContext* ctx, BlobData* pIn, BlobData* pOut) {
    // A missing context or blob is refused before the device is touched; otherwise the device's
    // status is passed back unchanged.
    if (ctx == nullptr || pIn == nullptr || pOut == nullptr) return KRO_RESULT_GEN_BAD_PARAM;
    u32 status = zelSensorTestExec(ctx->hDevice, pIn, pOut);
    if (status != KRO_RESULT_OK) ZET_LOG_WARNING("zelSensorTestExec failed (%d)", status);
    return status;
}

// Each round reads a key and runs its entry. Only the entries that set leave end the loop, and the
// status returned is the one from that entry. Other statuses are overwritten by the next choice,
// and an unknown key just shows the menu again.
u32 othersHandler(AppContext* ctx) {
    u32 status = KRO_RESULT_OK;
    for (;;) {
        u32 key = 0;
        if (!chooseFromMenu(ctx,
                            "[ a ]  Get device info\n[ b ]  FP Capture \n[ c ]  Update MFW\n[ d ]  IST test Cal 8\n"
                            "[ e ]  IST test Cal 9\n[ f ]  IST test\n[ g ]  IST load override files\n"
                            "[ h ]  IST Cal Method 8 frame collection\n[ i ]  IST Collect testmode images\n"
                            "[ j ]  IST run stimulus script\n[ k ]  QUAV IST test\n[ l ]  LED\n"
                            "[ m ]  Set Sensor Configuration\n[ 0 ]  Exit\n",
                            &key))
            continue;
        // Reset every round, so a request to leave applies only to the entry that made it.
        bool leave = false;
        switch (key) {
            case 'a':
                status = deviceInfoEntry(ctx, &leave);
                break;
            case 'b':
                status = captureEntry(ctx, &leave);
                break;
            case 'c':
                CON_PRINT("\n*****    Update MFW     *****\n");
                status = firmwareUpdateEntry(ctx);
                // A failed update, or one that asked for an unexpected action, leaves
                // the menu with its status.
                leave = status != KRO_RESULT_OK;
                break;
            case 'd':
                CON_PRINT("\n*****    In System test Cal 8  *****\n");
                status = istTestHandler(ctx, key);
                break;
            case 'e':
                CON_PRINT("\n*****    In System test Cal 9  *****\n");
                status = istTestHandler(ctx, key);
                break;
            case 'f':
                CON_PRINT("\n*****    In System test  *****\n");
                status = istTestHandler(ctx, key);
                break;
            case 'g':
                CON_PRINT("\n*****    In System test Load override file *****\n");
                status = istTestHandler(ctx, key);
                break;
            case 'h':
                CON_PRINT("\n*****    In System test collect ref high cal method8 frame *****\n");
                status = istTestHandler(ctx, key);
                break;
            case 'i':
                CON_PRINT("\n*****    In System test collect static testmode images *****\n");
                status = istTestHandler(ctx, key);
                break;
            case 'j':
                CON_PRINT("\n*****    In System test Run Stimulus script *****\n");
                status = istTestHandler(ctx, key);
                break;
            case 'k':
                CON_PRINT("\n*****    QUAV In System test *****\n");
                status = quavIstTestHandler(ctx);
                break;
            case 'l':
                status = ledEntry(ctx);
                break;
            case 'm':
                CON_PRINT("\n*****    Set Sensor Configuration *****\n");
                status = setSensorConfiguration(ctx);
                break;
            // Exit runs the placeholder too, so leaving this menu returns
            // KRO_RESULT_GEN_NOT_IMPLEMENTED.
            case '0':
                CON_PRINT("\n*****    In System test Shutdown script *****\n");
                status = istTestHandler(ctx, key);
                leave = true;
                break;
            default:
                CON_PRINT("Invalid mode.\n");
                break;
        }
        if (leave) return status;
    }
}
