// zelEngTest: start-up from the registry and the command line, the main menu loop and
// the shut-down that releases everything in a fixed order.
#include "engTest.h"
#include "palPersistentData.h"

PalDebugLogCtx g_zelEngTestLogCtx = {{0xFFFFFFFFu}, {PAL_LOG_LEVEL_VERBOSE}, "zelEngTest"};

namespace {

const char kSecurityKey[] = "SOFTWARE\\Brel\\Security";
const char kSensorKey[] = "SOFTWARE\\Brel\\Sensor";
const char kBrelKey[] = "SOFTWARE\\Brel";

char g_dbPath[] = ZET_DB_PATH;

// Reads a REG_BINARY value whole into a new blob (*ppBlob stays null when the value
// is missing or empty). A non-zero status ends the start-up.
u32 readRegistryBlob(const char* keyPath, const char* valueName, BlobData** ppBlob) {
    static const u8 kEmptyDefault = 0;
    u32 size = 0;
    u32 status = palGetPersistentDataBinaryValue(keyPath, valueName, &kEmptyDefault, 0, nullptr, &size);
    if (status != KRO_RESULT_OK || size == 0) return status;
    BlobData* pBlob = static_cast<BlobData*>(PAL_MEM_ALLOC(sizeof(BlobData)));
    u8* data = static_cast<u8*>(PAL_MEM_ALLOC(size));
    if (pBlob == nullptr || data == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        if (pBlob != nullptr) PAL_MEM_FREE(pBlob);
        if (data != nullptr) PAL_MEM_FREE(data);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    pBlob->length = size;
    pBlob->pData = data;
    status = palGetPersistentDataBinaryValue(keyPath, valueName, &kEmptyDefault, 0, data, &pBlob->length);
    if (status != KRO_RESULT_OK) {
        PAL_MEM_FREE(data);
        PAL_MEM_FREE(pBlob);
        return status;
    }
    *ppBlob = pBlob;
    return KRO_RESULT_OK;
}

void freeRegistryBlob(BlobData** ppBlob) {
    if (*ppBlob == nullptr) return;
    if ((*ppBlob)->pData != nullptr) {
        palMemWipe((*ppBlob)->pData, (*ppBlob)->length);
        PAL_MEM_FREE((*ppBlob)->pData);
    }
    PAL_MEM_FREE(*ppBlob);
    *ppBlob = nullptr;
}

// The console opens the sensor without the firmware-update check, so a sensor that a
// broken-off update (a kill, a power loss) left in its boot loader stays there, where
// it answers no database or matching command: the operator is told how to finish the
// update.
void reportBootLoaderMode(ZelDevice* hDevice) {
    ZelDeviceInfo info;
    palMemSet(&info, 0, sizeof(info));
    if (zelDeviceInfoGet(hDevice, &info) != KRO_RESULT_OK || info.inBootLoader == 0) return;
    fprintf(stderr,
            "Sensor is in Boot Loader mode: a firmware update did not finish.\n"
            "Finish it with main menu [ 4 ] Others, entry [ c ] Update MFW.\n");
}

// Stores the calibration data the engine hands out; every failure is logged only.
void saveCalibrationData(ZelDevice* hDevice) {
    if (hDevice == nullptr) return;
    BlobData probe = {0, nullptr};
    u32 status = zelGetParamBlob(hDevice, ZEL_PARAM_ID_SENSOR_CALIBRATION, &probe);
    if (status != KRO_RESULT_GEN_BUFFER_TOO_SMALL) return;
    const u32 size = probe.length;
    u8* data = static_cast<u8*>(PAL_MEM_ALLOC(size));
    if (data == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        return;
    }
    palMemSet(data, 0, size);
    BlobData blob = {size, data};
    status = zelGetParamBlob(hDevice, ZEL_PARAM_ID_SENSOR_CALIBRATION, &blob);
    if (status != KRO_RESULT_OK) {
        ZET_LOG_ERROR("zelGetParamBlob failed (%d)", status);
    } else {
        status = palSetPersistentDataBinaryValue(kSensorKey, "CalibrationData", data, blob.length);
        if (status != KRO_RESULT_OK) ZET_LOG_ERROR("palSetPersistentDataBinaryValue failed (%d)", status);
    }
    PAL_MEM_FREE(data);
}

// Skips a UTF-8 byte-order mark at the start of the automation file (a file saved by
// a Windows editor). False when the first read fails: the file cannot be read (a
// directory, say).
bool skipByteOrderMark(PalFile* file) {
    static const int kMark[3] = {0xEF, 0xBB, 0xBF};
    int read[3];
    int count = 0;
    bool mark = true;
    while (mark && count < 3) {
        const int c = inputGetc(file);
        if (c == EOF) {
            if (ferror(file)) return false;
            mark = false;
        } else {
            read[count] = c;
            mark = c == kMark[count];
            ++count;
        }
    }
    if (mark) return true;
    // No mark: the file is read from its start. A stream that cannot seek takes back
    // what was read.
    if (count > 1 && palFileSeek(file, 0, SEEK_SET) == 0) return true;
    for (int i = count - 1; i >= 0; --i) inputUngetc(read[i], file);
    return true;
}

// Opens the automation file named on the command line; it must be readable. 0, or 603
// after "File for automation sequence not found... Exiting".
u32 openAutomationFile(const char* path) {
    CON_PRINT("Input file path for automation %s \n", path);
    PalFile* file = palFileOpen(path, "r");
    if (file != nullptr) inputStreamPrepare(file);
    if (file != nullptr && !skipByteOrderMark(file)) {
        palFileClose(file);
        file = nullptr;
    }
    if (file == nullptr) {
        CON_PRINT("File for automation sequence not found... Exiting \n");
        return KRO_RESULT_SYS_FILE_OPEN_FAILED;
    }
    inputStream = file;
    return KRO_RESULT_OK;
}

void printMainMenu(const AppContext* ctx) {
    if (ctx->bHideMenus) return;
    CON_PRINT("\nChoose the mode\n\n");
    CON_PRINT("[ 1 ]  EIV (enrollment identification verification)\n[ 2 ]  Navigation \n[ 3 ]  Soft Button\n"
              "[ 4 ]  Others(device info, mfw update, ...) \n[ 5 ]  Device Security Operations %s\n"
              "[ 7 ]  Database API\n[ 8 ]  Session API\n[ 0 ]  Exit\n",
              bLatencyEnabled ? "\n[ 6 ]  Disable Latency Profiling Representation"
                              : "\n[ 6 ]  Enable Latency Profiling Representation");
}

void mainLoop(AppContext* ctx) {
    for (;;) {
        printMainMenu(ctx);
        u32 key = 0;
        if (readMenuKey(&key) != KRO_RESULT_OK) {
            CON_PRINT("Invalid input\n");
            continue;
        }
        switch (key) {
            case '0':
                return;
            case '1':
                CON_PRINT("*****  EIV (Enrollment, Identification, Verification, ...)  *****\n");
                eivHandler(ctx);
                break;
            case '2':
                CON_PRINT("\n*****  Navigation Mode ***** \n");
                navModeHandler(ctx);
                break;
            case '3':
                CON_PRINT("\n*****  Soft Button Events ***** \n");
                softButtonHandler(ctx);
                break;
            case '4':
                CON_PRINT("*****  Others (GetDeviceInfo, Capture Print, MFW update ...)  ***** \n");
                othersHandler(ctx);
                break;
            case '5':
                CON_PRINT("\n*****  Device Security Operations ***** \n");
                securityHandler(ctx);
                break;
            case '6':
                if (bLatencyEnabled) {
                    palMemSet(latencyOptions, 0, sizeof(latencyOptions));
                    bLatencyEnabled = 0;
                } else {
                    CON_PRINT("[ a ]  Capture\n[ b ]  Authentication (includes Capture timing)\n"
                              "[ c ]  Detailed data representation\n[ d ]  Averaging\n[ 0 ]  Exit\n");
                    setUpLatencyProfiling();
                }
                break;
            case '7':
                CON_PRINT("\n*****  Database API   *****\n");
                zelEngTestdatabaseAPI(ctx);
                break;
            case '8':
                CON_PRINT("\n*****  Session Operations ***** \n");
                sessionHandler(ctx);
                break;
            default:
                CON_PRINT("Invalid mode.\n");
                break;
        }
    }
}

}  // namespace

u32 zelEngTest(int argc, char** argv, char** envp) {
    (void)envp;
    ZET_TRACE_ENTER("zelEngTest");
    AppContext ctx;
    BlobData* pPairingData = nullptr;
    BlobData* pCalibrationData = nullptr;
    bool fileOpened = false;
    u32 status = KRO_RESULT_OK;
    inputStream = stdin;
    inputReadFailed = 0;

    status = zelUtilSessionInit(&ctx.hZelSession);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelUtilSessionInit Failed:%d\n", status);
        goto shutdown;
    }

    status = readRegistryBlob(kSecurityKey, "PairingData", &pPairingData);
    if (status != KRO_RESULT_OK) goto shutdown;
    status = readRegistryBlob(kSensorKey, "CalibrationData", &pCalibrationData);
    if (status != KRO_RESULT_OK) goto shutdown;

    {
        u32 useWbf = 0;
        status = palGetPersistentDataLongValue(kBrelKey, "useWbf", 0, &useWbf);
        if (status != KRO_RESULT_OK) {
            CON_PRINT("palGetPersistentDataLongValue() failed (%d)", status);
            goto shutdown;
        }
        PalUsbDriverOpenParams openParams = {
            static_cast<u8>(useWbf != 0 ? PAL_USB_IFACE_KERNEL_DRIVER : PAL_USB_IFACE_WINUSB), nullptr, nullptr};
        status = zelUtilSessionOpenWithParam(ctx.hZelSession, ZEL_UTIL_OPEN_NO_FW_UPDATE, nullptr, pPairingData,
                                             pCalibrationData, &openParams);
    }
    if (status == KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) {
        CON_PRINT("Sensor needs to be re-paired.\n");
        if (pPairingData != nullptr) {
            // The stored pairing is kept (the engine holds it), so pairing alone would
            // answer "already paired": say what failed and the way out.
            fprintf(stderr,
                    "zelEngTest: the sensor does not accept the pairing data kept in the registry "
                    "(SOFTWARE\\Brel\\Security, PairingData): the sensor was paired again since, or the data "
                    "can no longer be unsealed. Unpair, then pair again: main menu 5, entry 2, then entry 1.\n");
        }
        status = KRO_RESULT_OK;
    } else if (status != KRO_RESULT_OK) {
        if (status == KRO_RESULT_SENSOR_UNAVAILABLE) {
            CON_PRINT("\nNo functional sensor has been detected!\nAborting...\n\n");
        } else if (status == KRO_RESULT_SENSOR_DRV_OPEN_FAILED) {
            CON_PRINT("\nFailed to open the sensor driver!\nAborting...\n\n");
        }
        ZET_LOG_ERROR("zelUtilSessionOpenWithParam failed (%d)", status);
        goto shutdown;
    }

    status = zelUtilSessionGetDeviceHandle(ctx.hZelSession, &ctx.hDevice);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelUtilSessionGetDeviceHandle failed(%d)\n", status);
        goto shutdown;
    }
    reportBootLoaderMode(ctx.hDevice);
    status = zelStgModuleInit(ctx.hDevice);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelStgModuleInit failed(%d)\n", status);
        goto shutdown;
    }
    ctx.bEnrollComplete.store(0);
    ctx.dbPath.length = sizeof(g_dbPath);
    ctx.dbPath.pData = reinterpret_cast<u8*>(g_dbPath);
    status = zelUtilSetDbPath(ctx.hZelSession, &ctx.dbPath);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelUtilSetDbPath failed:%d \n", status);
        goto shutdown;
    }
    status = zelDeviceCapabilityGet(ctx.hDevice, &ctx.capabilities);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelDeviceCapabilityGet failed:%d \n", status);
        goto shutdown;
    }
    ctx.hWaitEvent = palEventAlloc(0, 0, nullptr);
    if (ctx.hWaitEvent == nullptr) {
        CON_PRINT("palEventAlloc() failed");
        status = KRO_RESULT_SYS_CALL_FAILED;
        goto shutdown;
    }
    if (hasOpticalEmulation(&ctx)) {
        status = ujxLibraryLoad(&ctx);
        if (status != KRO_RESULT_OK) {
            CON_PRINT(" Optical emulation failed(%d)\n", status);
            goto shutdown;
        }
    }
    status = consoleInputStart(&ctx);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("ThreadBegin - ConsoleInputHandler failed: %d\n", status);
        goto shutdown;
    }

    // The automation file, the last step before the menu: one argument names it; with
    // two, an 'h' as the second character of the first hides the menus and the second
    // names it; otherwise the answers come from standard input. Standard input always
    // carries the common-property data line.
    inputStreamPrepare(stdin);
    if (argc == 2 || argc == 3) {
        if (argc == 3 && argv[1][0] != '\0' && argv[1][1] == 'h') ctx.bHideMenus = 1;
        status = openAutomationFile(argv[argc - 1]);
        if (status != KRO_RESULT_OK) goto shutdown;
        fileOpened = true;
    }

    mainLoop(&ctx);
    // The end of the input ends the menus as the exit key does; a failed read does not.
    status = inputReadFailed != 0 ? KRO_RESULT_SYS_FILE_READ_FAILED : KRO_RESULT_OK;

shutdown:
    freeRegistryBlob(&pPairingData);
    freeRegistryBlob(&pCalibrationData);
    saveCalibrationData(ctx.hDevice);
    consoleInputStop(&ctx);
    // The library's thread signals hWaitEvent: it is closed before the event goes.
    if (hasOpticalEmulation(&ctx)) ujxLibraryUnload(&ctx);
    if (ctx.hWaitEvent != nullptr) {
        palEventFree(ctx.hWaitEvent);
        ctx.hWaitEvent = nullptr;
    }
    if (fileOpened) {
        palFileClose(inputStream);
        inputStream = stdin;
    }
    zelStgModuleUninit(ctx.hDevice);
    zelUtilSessionClose(ctx.hZelSession);
    zelUtilSessionUninit(ctx.hZelSession);
    ctx.hZelSession = nullptr;
    ctx.hDevice = nullptr;
    palMemPrintStatistics();
    fflush(consoleOutput);
    return status;
}

int zelEngTestExitCode(u32 status) {
    if (status < 256) return static_cast<int>(status);
    return static_cast<int>(status / 100 * 10 + status % 10);
}
