// The sensor module's definition and the device lifecycle: module initialisation,
// open and close of a sensor context, the resumable device initialisation, the
// capability word and the device information record (with the IOTA readers that
// fill it).
#include "orbinSensor.h"

// Log context shared by every sensor context of the module. orbinInitModule creates it and
// orbinUninitModule tears it down, so code running outside those bounds must accept it being null.
PalDebugLogCtx* g_orbinLogCtx = nullptr;

namespace {

const char kModuleName[] = "orbin";
const char kModuleVersion[] = "tarn/sw/prerelease/6_0_9_1132_20201215-0-g213104a";

// Table handed out by vobGetModuleDef. The initializer is positional, so the order of the function
// entries must follow the field order of the interface structure.
const VobModuleDef g_orbinModuleDef = {
    1,
    "Orbin Sensor Module",
    kModuleVersion,
    1,
    {
        KRO_MODULE_INTERFACE_VERSION,
        orbinInitModule,
        orbinUninitModule,
        orbinOpen,
        orbinClose,
        orbinInitDevice,
        orbinGetCapability,
        orbinGetDeviceInfo,
        orbinGetParameter,
        orbinSetParameter,
        orbinGetParameterBlob,
        orbinSetParameterBlob,
        orbinCaptureStart,
        orbinCaptureProcess,
        orbinCaptureGetImage,
        orbinCaptureFinish,
        orbinEventConfig,
        orbinEventGet,
        orbinSensorUpdate,
        orbinSensorTest,
        orbinIoctl,
        orbinReleaseBlob,
    },
};

// Capability word reported by orbinGetCapability. It is fixed and does not depend on the device.
#define ORBIN_CAPABILITY 0x37u
#define ORBIN_SENSOR_TYPE 5u
// After five failed steps, _orbinInitDevice returns KRO_RESULT_SENSOR_UNAVAILABLE without touching
// the device until the count is cleared.
#define ORBIN_INIT_ATTEMPTS_MAX 5u
// Milliseconds the caller is asked to wait before calling again after a failed initialisation
// step.
#define ORBIN_INIT_RETRY_MS 100
// Idle time-out sent to SPI-attached sensors outside boot-loader mode, both on first
// initialisation and on later re-initialisations.
#define ORBIN_IDLE_TIMEOUT_MS 200u
#define ORBIN_IOTA_CONFIG_VERSION 9u
#define ORBIN_IOTA_IPL 26u
// Each IOTA record starts with a u16 length and a u16 type, four bytes in all.
#define ORBIN_IOTA_HEADER_SIZE 4u
// The config-version record carries 16 data bytes, of which only the first ten are read.
#define ORBIN_IOTA_CONFIG_VERSION_LENGTH 16u

// Releases everything the context owns, then the context itself. The TLS session is
// closed by the caller first.
void _orbinSensorCtxFree(OrbinSensorContext* hSensor) {
    orbinBlobFree(&hSensor->secureBioNonce);
    // Pairing data is wiped before release; the nonce is freed without wipe.
    orbinBlobFree(&hSensor->pairingData, true);
    // The protocol close runs only when both a context and a close function exist, which covers a
    // context whose open failed part way.
    if (hSensor->pProtoCtx != nullptr && hSensor->pfnProtoClose != nullptr) {
        hSensor->pfnProtoClose(hSensor->pProtoCtx);
    }
    hSensor->pProtoCtx = nullptr;
    _orbinDeviceInfoFree(&hSensor->deviceInfo);
    // The capture, event and update contexts (and a capture's image header) go with
    // the sensor context, whether or not their own operations ended them.
    _orbinCaptureCtxFree(hSensor);
    // The event context goes with the sensor context as well.
    _orbinEventCtxFree(hSensor);
    if (hSensor->pUpdateCtx != nullptr) {
        PAL_MEM_FREE(hSensor->pUpdateCtx);
        hSensor->pUpdateCtx = nullptr;
    }
    // The host partition buffer is wiped over its full recorded size before release.
    if (hSensor->hostPartition.buffer != nullptr) {
        palMemWipe(hSensor->hostPartition.buffer, hSensor->hostPartition.size);
        PAL_MEM_FREE(hSensor->hostPartition.buffer);
        hSensor->hostPartition.buffer = nullptr;
    }
    // hSensor is dangling after this, so no caller may touch it again.
    PAL_MEM_FREE(hSensor);
}

}  // namespace

// Selectors 0 and 1 both return the same table; any other selector yields null.
const VobModuleDef* vobGetModuleDef(u32 selector) {
    if (selector == 0 || selector == 1) return &g_orbinModuleDef;
    return nullptr;
}

u32 orbinInitModule(u64* phModule) {
    // The log context is created only once, so repeated module initialisation reuses it.
    if (g_orbinLogCtx == nullptr) {
        g_orbinLogCtx = palDebugLogInit();
        if (g_orbinLogCtx != nullptr) g_orbinLogCtx->name = kModuleName;
    }
    ORBIN_LOG_STATUS("orbinInitModule >>>>>>>>");
    ORBIN_LOG_STATUS("vobOrbin version: %s", kModuleVersion);
    u32 result = KRO_RESULT_OK;
    if (phModule == nullptr) {
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        // The module handle is a heap cell holding zero, passed out as its address widened to u64.
        // orbinUninitModule frees it.
        u64* pHandle = static_cast<u64*>(PAL_MEM_ALLOC(sizeof(u64)));
        if (pHandle == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            result = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            *pHandle = 0;
            *phModule = static_cast<u64>(reinterpret_cast<uintptr_t>(pHandle));
        }
    }
    ORBIN_LOG_STATUS("orbinInitModule <<<<<<<<");
    return result;
}

u32 orbinUninitModule(u64 hModule) {
    ORBIN_TRACE_ENTER();
    // A zero handle is refused without touching the log context.
    if (hModule == 0) {
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    PAL_MEM_FREE(reinterpret_cast<u64*>(static_cast<uintptr_t>(hModule)));
    ORBIN_TRACE_EXIT();
    // The global is cleared before teardown, so no logging during uninit reaches a context being
    // destroyed.
    if (g_orbinLogCtx != nullptr) {
        PalDebugLogCtx* pCtx = g_orbinLogCtx;
        g_orbinLogCtx = nullptr;
        palDebugLogUninit(pCtx);
    }
    return KRO_RESULT_OK;
}

u32 orbinReleaseBlob(u64 hModule, u32 dataType, BlobData* pBlob) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    // Only data type 0 is released; every other type is refused as a bad parameter.
    if (dataType != 0) {
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pBlob == nullptr) {
        result = KRO_RESULT_GEN_NULL_POINTER;
    } else {
        orbinBlobFree(pBlob);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinOpen(u64 hModule, PalWinUsbDevice* hDriver, OrbinSensorContext** phSensor) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    OrbinSensorContext* hSensor = nullptr;
    if (hModule == 0) {
        ORBIN_LOG_ERROR("Invalid pointer to module handle");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (hDriver == nullptr) {
        ORBIN_LOG_ERROR("Invalid pointer to driver handle");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (phSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid pointer to sensor handle");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        hSensor = static_cast<OrbinSensorContext*>(PAL_MEM_ALLOC(sizeof(OrbinSensorContext)));
        if (hSensor == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            result = KRO_RESULT_SYS_OUT_OF_MEMORY;
        } else {
            // Zeroing leaves every pointer null and every counter zero, so the free path can run
            // on a half-built context.
            palMemSet(hSensor, 0, sizeof(*hSensor));
            // Protocol functions are chosen before the open. A failed choice skips the open and
            // goes straight to cleanup.
            result = _orbinProtoOpsSelect(hSensor);
            if (result == KRO_RESULT_OK) result = hSensor->pfnProtoOpen(hDriver, &hSensor->pProtoCtx);
            if (result == KRO_RESULT_OK) {
                *phSensor = hSensor;
            } else {
                // A failed open closes and frees the half-built context with close notify set, and
                // leaves *phSensor untouched.
                orbinClose(hSensor, 1);
            }
        }
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinClose(OrbinSensorContext* hSensor, u32 sendCloseNotify) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor != nullptr) {
        // The TLS session closes before the context is freed. A failure is only logged, but its
        // result is what the call returns.
        result = orbinTlsSessionClose(hSensor, sendCloseNotify);
        if (result != KRO_RESULT_OK) ORBIN_LOG_WARNING("orbinTlsSessionClose failed with return value");
        _orbinSensorCtxFree(hSensor);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinInitDevice(OrbinSensorContext* hSensor, ActionInfo* pAction) {
    ORBIN_TRACE_ENTER();
    u32 result;
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Sensor handle is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pAction == nullptr) {
        ORBIN_LOG_ERROR("Output parameter is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        // Cleared here so that every path in _orbinInitDevice that sets no action leaves done.
        pAction->action = ACTION_DONE;
        pAction->value = 0;
        result = _orbinInitDevice(hSensor, pAction);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Marks the reset as already done and clears the attempt count. The next _orbinInitDevice then
// skips its own reset and has a fresh budget of five attempts.
u32 orbinClearResetContext(OrbinSensorContext* hSensor) {
    if (hSensor == nullptr) {
        ORBIN_LOG_WARNING("Sensor handle is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    hSensor->resetDone = 1;
    hSensor->initAttempts = 0;
    // The caller hard-reset the device, which ended the sensor's TLS session.
    orbinTlsSensorReset(hSensor);
    return KRO_RESULT_OK;
}

u32 orbinGetCapability(OrbinSensorContext* hSensor, u64* pCapability) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Invalid pointer to sensor handler");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pCapability == nullptr) {
        ORBIN_LOG_ERROR("Output argument is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        *pCapability = ORBIN_CAPABILITY;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

u32 orbinGetDeviceInfo(OrbinSensorContext* hSensor, VobDeviceInfo* pInfo) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("Sensor handle is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else if (pInfo == nullptr) {
        ORBIN_LOG_ERROR("Output argument is null");
        result = KRO_RESULT_GEN_BAD_PARAM;
    } else {
        *pInfo = hSensor->deviceInfo;
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// One step of the device initialisation. Every path that sets no action leaves the
// caller's zeroed action ("done").
u32 _orbinInitDevice(OrbinSensorContext* hSensor, ActionInfo* pAction) {
    ORBIN_TRACE_ENTER();
    u32 result = KRO_RESULT_OK;
    bool failed = false;

    // Only failed steps are counted. For example, after five failed steps the sixth call returns
    // unavailable without touching the device.
    if (hSensor->initAttempts >= ORBIN_INIT_ATTEMPTS_MAX) {
        ORBIN_LOG_ERROR("Failed to init sensor: %d", (int)KRO_RESULT_SENSOR_UNAVAILABLE);
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_SENSOR_UNAVAILABLE;
    }

    // The soft reset runs only while resetDone is clear. After a hard reset is requested, the flag
    // is set, so the next call goes straight to reopen.
    if (hSensor->resetDone == 0) {
        result = orbinProtoIoControl(hSensor, ORBIN_PROTO_DEVICE_RESET, nullptr, 0, nullptr, 0, nullptr);
        // The reset (or the hard reset the caller does when it failed) ends the sensor's
        // TLS session: drop the host's side as well.
        orbinTlsSensorReset(hSensor);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinProtoIoControl failed to reset sensor: %d.", (int)result);
            hSensor->deviceAway = 1;
            // The caller is asked to hard-reset the device and call again. OK is returned and no
            // attempt is counted.
            pAction->action = ACTION_HARD_RESET;
            pAction->value = 0;
            hSensor->resetDone = 1;
            ORBIN_TRACE_EXIT();
            return KRO_RESULT_OK;
        }
    }

    // Reopen runs on every step, whether or not the soft reset was skipped.
    result = orbinProtoIoControl(hSensor, ORBIN_PROTO_DEVICE_REOPEN, nullptr, 0, nullptr, 0, nullptr);
    failed = result != KRO_RESULT_OK;
    if (!failed) hSensor->deviceAway = 0;

    if (!failed) {
        // An already initialised context only restores the idle time-out. A new one reads the full
        // device info, which sets that time-out on its own path.
        if (hSensor->initialised) {
            if (!orbinIsBootLoader(hSensor) && orbinIsSpi(hSensor)) {
                result = orbinCmdTidleSet(hSensor, ORBIN_IDLE_TIMEOUT_MS);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_ERROR("Failed to set IDLE timeout to %dms: %d", (int)ORBIN_IDLE_TIMEOUT_MS, (int)result);
                    failed = true;
                }
            }
        } else {
            result = _orbinDeviceInfoRefresh(hSensor);
            failed = result != KRO_RESULT_OK;
        }
    }

    // Start info, the TLS session and the frame dimension are skipped in boot-loader mode, so a
    // boot-loader device completes initialisation without them.
    if (!failed && !orbinIsBootLoader(hSensor)) {
        OrbinStartInfo startInfo = {};
        result = orbinCmdGetStartInfo(hSensor, &startInfo);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_ERROR("Failed to get start info, return result: %d", (int)result);
            failed = true;
        } else {
            ORBIN_LOG_STATUS(
                " ** STARTINFO ** \nstart_type = %d \nreset_type = %d \nstart_status = 0x%08x \nsanityPanic = 0x%08x "
                "\nsanityCode = 0x%08x",
                (int)startInfo.start_type, (int)startInfo.reset_type, startInfo.start_status, startInfo.sanityPanic,
                startInfo.sanityCode);
            for (u32 i = 0; i < ORBIN_STARTINFO_NVINFO_COUNT; ++i) {
                ORBIN_LOG_STATUS(" reset_nvinfo[%d] = 0x%08x", (int)i, startInfo.reset_nvinfo[i]);
            }
        }

        if (!failed) {
            result = orbinTlsEstablishSession(hSensor);
            if (result != KRO_RESULT_OK) {
                // Returned as it is (204 asks the caller to pair again): no retry action,
                // no attempt counted.
                ORBIN_LOG_WARNING("orbinTlsSessionStart failed, return result: %d", (int)result);
                ORBIN_TRACE_EXIT();
                return result;
            }
            // The frame dimension is read once, on the first successful initialisation.
            // Re-initialisations keep the stored one.
            if (!hSensor->initialised) {
                result = orbinCmdFrameDimensionGet(hSensor, &hSensor->frameDimension);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_WARNING("Failed to get device frame dimension, return result: %d", (int)result);
                    failed = true;
                }
            }
        }
    }

    // Any failed step clears resetDone, so the next call resets again, and it counts one attempt.
    // For example, a reopen failure on the third attempt sets initAttempts to 3 and asks for a
    // retry after 100 ms.
    if (failed) {
        ORBIN_LOG_WARNING("Failed to init sensor: %d, attempt: %d", (int)result, (int)hSensor->initAttempts);
        pAction->action = ACTION_CALL_AGAIN_AFTER;
        pAction->value = ORBIN_INIT_RETRY_MS;
        hSensor->resetDone = 0;
        hSensor->initAttempts += 1;
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_OK;
    }

    const VobDeviceInfo& info = hSensor->deviceInfo;
    ORBIN_LOG_STATUS("Device type: %d, FW major: %d, FW minor: %d, FW build num: %d", (int)info.sensorType,
                     (int)info.firmwareMajor, (int)info.firmwareMinor, (int)info.firmwareBuildNumber);
    ORBIN_LOG_STATUS("SW release version - major: %d, minor: %d, subminor: %d, build num: %d", 6, 0, 9999, 1132);
    // Success clears the reset flag and the attempt count, so a later initialisation starts with a
    // reset and five attempts.
    hSensor->resetDone = 0;
    hSensor->initAttempts = 0;
    hSensor->initialised = 1;
    ORBIN_TRACE_EXIT();
    return KRO_RESULT_OK;
}

// Frees only the blobs the record owns; the scalar fields keep their values.
void _orbinDeviceInfoFree(VobDeviceInfo* pInfo) {
    orbinBlobFree(&pInfo->iplIota);
    orbinBlobFree(&pInfo->extra[0]);
    orbinBlobFree(&pInfo->extra[1]);
}

// Builds the info in a local record and swaps it in only at the end, so any failure leaves the
// stored info untouched.
u32 _orbinDeviceInfoRefresh(OrbinSensorContext* hSensor) {
    OrbinFwVersion version = {};
    u32 result = orbinCmdGetVersion(hSensor, &version);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("orbinCmdGetVersion failed with status: %d", (int)result);
        return result;
    }
    // Only the firmware id or either boot-loader id is accepted; any other id fails the refresh.
    if (version.productId != ORBIN_PRODUCT_FIRMWARE && version.productId != ORBIN_PRODUCT_BOOT_LOADER_B &&
        version.productId != ORBIN_PRODUCT_BOOT_LOADER_C) {
        ORBIN_LOG_ERROR("Unexpected product id: %d", (int)version.productId);
        return KRO_RESULT_GEN_ERROR;
    }

    VobDeviceInfo info = {};
    info.sensorType = ORBIN_SENSOR_TYPE;
    palMemCpy(info.serialNumber, version.serial, sizeof(version.serial));
    info.productId = version.productId;
    // Each flag is one bit reduced to 0 or 1. For example, flags23 of 0x25 has bit 0x20 set and
    // gives keySelectionFlag 1.
    info.keySelectionFlag = (version.flags23 & 0x20u) ? 1 : 0;
    info.flag14 = (version.flags14 & 0x04u) ? 1 : 0;
    info.advancedSecurity = (version.flags22 & 0x01u) ? 1 : 0;
    info.flag22 = (version.flags22 & 0x04u) ? 1 : 0;
    // Keeps the low four bits of byte35, so the state runs from 0 to 15.
    info.provisioningState = version.byte35 & 0x0Fu;
    info.firmwareMajor = version.major;
    info.firmwareMinor = version.minor;
    info.firmwareBuildNumber = version.buildNum;

    u8 deviceInfo[ORBIN_DEVICE_INFO_SIZE] = {};
    result = orbinProtoIoControl(hSensor, KRODRV_IOCTL_DEVICE_INFO, nullptr, 0, deviceInfo, sizeof(deviceInfo),
                                 nullptr);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("orbinSpiProtoIoControl failed to get device info!");
        return result;
    }
    // USB product id is at bytes 0–1, vendor id at 2–3 and transport at byte 5; byte 4 is not
    // read.
    info.usbProductId = kro::loadLe16(deviceInfo);
    info.usbVendorId = kro::loadLe16(deviceInfo + 2);
    info.transport = deviceInfo[5];

    // In boot-loader mode the idle time-out and both IOTA reads are skipped. configVersion stays
    // zero and iplIota stays empty.
    if (info.productId == ORBIN_PRODUCT_BOOT_LOADER_B || info.productId == ORBIN_PRODUCT_BOOT_LOADER_C) {
        ORBIN_LOG_WARNING("Sensor is in Boot Loader mode");
    } else {
        if (info.transport == ORBIN_TRANSPORT_SPI || info.transport == ORBIN_TRANSPORT_SPI2) {
            result = orbinCmdTidleSet(hSensor, ORBIN_IDLE_TIMEOUT_MS);
            if (result != KRO_RESULT_OK) {
                ORBIN_LOG_ERROR("Failed to set IDLE timeout to %d ms: %d", (int)ORBIN_IDLE_TIMEOUT_MS, (int)result);
                return result;
            }
        }
        result = _orbinConfigVersionIotaGet(hSensor, info.configVersion);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("Failed to get Iota config info, return result: %d", (int)result);
            return result;
        }
        // The result is ignored. A missing or malformed IPL IOTA leaves info.iplIota empty and the
        // refresh still succeeds.
        _orbinIotaGet(hSensor, ORBIN_IOTA_IPL, &info.iplIota);
    }

    // The old record's blobs are freed before the struct copy overwrites their pointers. The new
    // record's blobs then belong to the context.
    _orbinDeviceInfoFree(&hSensor->deviceInfo);
    hSensor->deviceInfo = info;
    return KRO_RESULT_OK;
}

// IOTA stream: records {u16 length; u16 type; data[length]} back to back.
u32 _orbinConfigVersionIotaGet(OrbinSensorContext* hSensor, u32 out[3]) {
    if (out == nullptr) {
        ORBIN_LOG_WARNING("Output argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BlobData data = {0, nullptr};
    u32 result = orbinCmdIotaRead(hSensor, &data, ORBIN_IOTA_CONFIG_VERSION, 0);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("orbinCmdIotaRead failed with return value %d", (int)result);
    } else if (data.pData == nullptr || data.length < ORBIN_IOTA_HEADER_SIZE) {
        ORBIN_LOG_STATUS("The Config version IOTA doesn't exist.");
    } else {
        u16 length = kro::loadLe16(data.pData);
        u16 type = kro::loadLe16(data.pData + 2);
        // The record must also lie wholly inside what the sensor sent.
        if (type != ORBIN_IOTA_CONFIG_VERSION || length != ORBIN_IOTA_CONFIG_VERSION_LENGTH ||
            data.length < ORBIN_IOTA_HEADER_SIZE + ORBIN_IOTA_CONFIG_VERSION_LENGTH) {
            ORBIN_LOG_WARNING("The incorrect config version iota is received (type=%u, len=%u)", (unsigned)type,
                              (unsigned)length);
            result = KRO_RESULT_GEN_ERROR;
        } else {
            const u8* record = data.pData + ORBIN_IOTA_HEADER_SIZE;
            // Reads two u32 values at record offsets 0 and 4 and a u16 at offset 8; bytes 10 to 15
            // are unused.
            out[0] = kro::loadLe32(record);
            out[1] = kro::loadLe32(record + 4);
            out[2] = kro::loadLe16(record + 8);
        }
    }
    orbinBlobFree(&data);
    return result;
}

u32 _orbinIotaGet(OrbinSensorContext* hSensor, u16 type, BlobData* pOut) {
    if (pOut == nullptr) {
        ORBIN_LOG_WARNING("Output argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BlobData data = {0, nullptr};
    // Reads into a local blob that is always freed before return, so *pOut changes only on
    // success.
    u32 result = orbinCmdIotaRead(hSensor, &data, type, 0);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_ERROR("orbinCmdIotaRead failed with return value %d", (int)result);
        orbinBlobFree(&data);
        return result;
    }
    // An absent record returns OK and leaves *pOut as it was.
    if (data.pData == nullptr || data.length < ORBIN_IOTA_HEADER_SIZE) {
        ORBIN_LOG_STATUS("The %d IOTA doesn't exist.", (int)type);
        orbinBlobFree(&data);
        return KRO_RESULT_OK;
    }

    // Walks consecutive records of the requested type and keeps the last whole one. The walk stops
    // at the first record that is cut short or of another type.
    kro::ByteReader reader(data.pData, data.length);
    const u8* found = nullptr;
    u16 foundLength = 0;
    for (bool first = true;; first = false) {
        // Each record is parsed on a copy of the reader, so a partial record never moves the
        // reader forward.
        kro::ByteReader next = reader;
        u16 length = 0, recordType = 0;
        const u8* bytes = nullptr;
        bool whole = next.le16(&length) && next.le16(&recordType) && next.take(length, &bytes);
        // Only the first record must be whole and of the right type; a bad later record just ends
        // the walk. For example, records of type 26, 26, then 9 return the second record's data.
        if (first && (!whole || recordType != type)) {
            ORBIN_LOG_WARNING("The incorrect iota is received (type=%u, len=%u)", (unsigned)recordType,
                              (unsigned)length);
            orbinBlobFree(&data);
            return KRO_RESULT_GEN_ERROR;
        }
        if (!whole || recordType != type) break;
        found = bytes;
        foundLength = length;
        reader = next;
    }

    u8* copy = static_cast<u8*>(PAL_MEM_ALLOC(foundLength));
    if (copy == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        result = KRO_RESULT_SYS_OUT_OF_MEMORY;
    } else {
        if (foundLength != 0) palMemCpy(copy, found, foundLength);
        // *pOut is replaced only once the copy exists, so a failed allocation keeps its old
        // content.
        orbinBlobFree(pOut);
        pOut->pData = copy;
        pOut->length = foundLength;
    }
    orbinBlobFree(&data);
    return result;
}
