// Engine context and device: initialisation and shut-down, device open,
// initialisation and close, device information and capability, the io-control and
// driver-request pass-throughs and the device event callbacks.
#include "palCrypto.h"
#include "palResult.h"
#include "zelCorePriv.h"

// Driver requests sent around the device's life whose results are not used.
#define ZEL_DRIVER_REQUEST_OPEN_NOTIFY 12u
// OPEN_NOTIFY goes out right after palUsbDriverOpen succeeds, CLOSE_NOTIFY just before
// palUsbDriverClose.
#define ZEL_DRIVER_REQUEST_CLOSE_NOTIFY 13u

namespace {

// Null when the holder was never allocated or no driver was opened into it; zelDeviceClose uses
// this to skip the close requests.
PalWinUsbDevice* driverHandle(const ZelDevice* hDevice) {
    return hDevice->pDriverHandle != nullptr ? *hDevice->pDriverHandle : nullptr;
}

// The handle is passed on as found, and no returned byte count is asked for.
u32 driverRequest(const ZelDevice* hDevice, u32 request, const void* pIn, u32 inLength, void* pOut, u32 outLength) {
    return palUsbDriverIoControl(driverHandle(hDevice), request, pIn, inLength, pOut, outLength, nullptr);
}

// One call of the sensor module's io-control; the returned action is not used.
u32 sensorIoctl(const ZelDevice* hDevice, u32 op, BlobData* pIn, BlobData* pOut) {
    ActionInfo action = {0, 0};
    return _zelSensorIface()->pfnIoctl(hDevice->pRemoteDevice->hSensor, &action, op, pIn, pOut);
}

// Handle first (111), then context and module (112): the order of the pass-throughs
// that name only the handle.
u32 checkHandleThenContext(const ZelDevice* hDevice) {
    if (hDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return _zelCheckContextAndDevice(hDevice);
}

// The boot-loader flag of the sensor; a module that does not know the operation
// reports 0.
u32 _zelDeviceIsInBlMode(const ZelDevice* hDevice, u32* pInBootLoader) {
    // Starts at 0 so that a module answering not-implemented leaves the flag at 0; the output blob
    // points at this 4-byte local.
    u32 inBootLoader = 0;
    BlobData in = {0, nullptr};
    BlobData out = {sizeof(inBootLoader), reinterpret_cast<u8*>(&inBootLoader)};
    u32 status = sensorIoctl(hDevice, VOB_IOCTL_CODE_IS_IN_BOOT_LOADER, &in, &out);
    // Not-implemented counts as success here; every other failure is passed back and
    // *pInBootLoader is left untouched.
    if (status != KRO_RESULT_OK && status != KRO_RESULT_GEN_NOT_IMPLEMENTED) {
        ZEL_LOG_ERROR("ioctl failed (%d)", (int)status);
        return status;
    }
    *pInBootLoader = inBootLoader;
    return KRO_RESULT_OK;
}

// Maps an event type and direction to a driver request: interrupt events to the listen or stop
// request, types 2 and 3 to the same pair of requests. Any other type answers
// KRO_RESULT_GEN_BAD_PARAM and leaves *pRequest as it was.
u32 _eventToIoctl(u32 eventType, u32* pRequest, u32 enable) {
    switch (eventType) {
    case ZEL_DEVICE_EVENT_TYPE_INTERRUPT:
        *pRequest = enable ? KRODRV_IOCTL_DEVICE_EVENT_LISTEN : KRODRV_IOCTL_DEVICE_EVENT_STOP;
        return KRO_RESULT_OK;
    case ZEL_DEVICE_EVENT_TYPE_2:
    case ZEL_DEVICE_EVENT_TYPE_3:
        *pRequest = enable ? 9u : 10u;
        return KRO_RESULT_OK;
    default:
        return KRO_RESULT_GEN_BAD_PARAM;
    }
}

// Records a status only while no failure is recorded: starting from 0, statuses 0, 5 and 7 leave
// 5.
void keepFirst(u32* pResult, u32 status) {
    if (*pResult == KRO_RESULT_OK) *pResult = status;
}

// Tears down everything hung on the device's remote record and frees it: matcher
// sessions are finished and matcher modules released while the sensor they talk to
// is still open, then storage, then the sensor. Every step runs; failures are logged
// and the first one is answered.
u32 _zelDeviceUninitialize(ZelDevice* hDevice, u32 closeFlag) {
    ZelRemoteDevice* pRemote = hDevice->pRemoteDevice;
    // A device whose remote record was never attached, as after a failed open or a second
    // teardown, has nothing to tear down.
    if (pRemote == nullptr) return KRO_RESULT_OK;
    u32 result = KRO_RESULT_OK;
    // Teardown goes on without a context; the sensor definition is then found by selector further
    // down.
    if (g_pZelContext == nullptr) ZEL_LOG_WARNING("Invalid ZEL Context");

    _zelCaptureCtxFree(pRemote);

    // The authentication session first: during an enrolment it lives on the
    // enrolment's matcher module, which cannot be released while it is open.
    keepFirst(&result, _zelAuthSessionFinish(pRemote));
    _zelEnrollCtxRelease(pRemote);

    // Cache and authentication data are cleared after the matcher sessions are closed and before
    // the storage record and sensor go.
    u32 status = _zelTemplateCacheClear(pRemote);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("Template cache cleanup failed (%d)", (int)status);
        keepFirst(&result, status);
    }
    keepFirst(&result, _zelAuthDataClear(pRemote));

    // Storage is released while the sensor is still open; the sensor close comes last.
    _zelStgRecordRelease(hDevice);

    // The same fallback as the capture code: the context's definition, else the lookup by
    // ZEL_MODULE_SELECTOR.
    const VobModuleDef* pSensorDef =
        g_pZelContext != nullptr ? g_pZelContext->pModuleDef : _zelVobGetModuleDef(ZEL_MODULE_SELECTOR);
    if (pRemote->hSensor != nullptr && pSensorDef != nullptr) {
        status = pSensorDef->iface.pfnClose(pRemote->hSensor, closeFlag);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_WARNING("Vob close failed (%d)", (int)status);
            keepFirst(&result, status);
        }
    }
    pRemote->hSensor = nullptr;
    PAL_MEM_FREE(pRemote);
    // Cleared so a later teardown of the same device returns 0 at once.
    hDevice->pRemoteDevice = nullptr;
    return result;
}

}  // namespace

// One engine context at a time: a second call answers KRO_RESULT_GEN_OPERATION_DENIED. Crypto, the
// USB driver layer and the sensor module are brought up in that order; on any failure
// zelUninitialize runs so the global is null again and the call can be retried.
u32 zelInitialize(const ZelInitParams* pParams) {
    ZEL_TRACE();
    if (pParams == nullptr) {
        ZEL_LOG_ERROR("Pointer to init params is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (g_pZelContext != nullptr) {
        ZEL_LOG_ERROR("ZEL context is already initialized.");
        return KRO_RESULT_GEN_OPERATION_DENIED;
    }
    ZelContext* pContext = static_cast<ZelContext*>(PAL_MEM_ALLOC(sizeof(ZelContext)));
    if (pContext == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(pContext, 0, sizeof(*pContext));
    // Published before the steps below so that zelUninitialize finds the context when one of them
    // fails.
    g_pZelContext = pContext;

    u32 status = palCryptoInitialize();
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("PAL crypto initialization is failed");
    } else {
        status = palUsbDriverInit();
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_ERROR("palDriverInit failed (%d)", (int)status);
        } else {
            // The caller's moduleType picks the sensor module; a type with no definition fails
            // with KRO_RESULT_GEN_BAD_PARAM.
            pContext->pModuleDef = _zelVobGetModuleDef(pParams->moduleType);
            if (pContext->pModuleDef == nullptr) {
                ZEL_LOG_ERROR("vobGetModuleDef failed");
                status = KRO_RESULT_GEN_BAD_PARAM;
            } else {
                // The handle written here decides later whether zelUninitialize calls
                // uninitModule: only a definition with a non-zero handle is uninitialised.
                status = pContext->pModuleDef->iface.pfnInitModule(&pContext->hModule);
                if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("initModule failed (%d)", (int)status);
            }
        }
    }
    if (status != KRO_RESULT_OK) zelUninitialize();
    return status;
}

// Each shutdown step runs even when an earlier one fails, the first failure is answered, and the
// context is freed and the global cleared in every case once one exists.
u32 zelUninitialize(void) {
    ZEL_TRACE();
    ZelContext* pContext = g_pZelContext;
    if (pContext == nullptr) {
        ZEL_LOG_WARNING("Invalid ZEL Context");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    u32 result = KRO_RESULT_OK;
    if (pContext->pModuleDef != nullptr && pContext->hModule != 0) {
        u32 status = pContext->pModuleDef->iface.pfnUninitModule(pContext->hModule);
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_WARNING("uninitModule failed (%d)", (int)status);
            result = status;
        }
    }
    u32 status = palUsbDriverUninit();
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("palDriverUninit failed (%d)", (int)status);
        keepFirst(&result, status);
    }
    palCryptoUninitialize();
    PAL_MEM_FREE(pContext);
    g_pZelContext = nullptr;
    return result;
}

// Needs an initialised engine. On success *phDevice gets a device whose driver and sensor are open
// and whose remote record is attached; on failure every part made so far is freed and *phDevice is
// not written.
u32 zelDeviceOpen(ZelDevice** phDevice, const BlobData* pDeviceId, const PalUsbDriverOpenParams* pOpenParams) {
    ZEL_TRACE();
    u32 status = _zelCheckContext();
    if (status != KRO_RESULT_OK) return status;
    if (phDevice == nullptr) {
        ZEL_LOG_ERROR("phDevice is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    // Length 0xFFFFFFFF is refused because the allocation below adds 1 for the terminator, and
    // 0xFFFFFFFF + 1 wraps to 0 in u32.
    if (pDeviceId == nullptr || pDeviceId->pData == nullptr || pDeviceId->length == 0 ||
        pDeviceId->length == 0xFFFFFFFFu) {
        ZEL_LOG_ERROR("pDeviceId is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }

    ZelDevice* pDevice = static_cast<ZelDevice*>(PAL_MEM_ALLOC(sizeof(ZelDevice)));
    if (pDevice == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemSet(pDevice, 0, sizeof(*pDevice));
    ZelRemoteDevice* pRemote = nullptr;

    pDevice->pDriverHandle = static_cast<PalWinUsbDevice**>(PAL_MEM_ALLOC(sizeof(PalWinUsbDevice*)));
    // The path reaches the driver as a text: the copy carries a terminating zero.
    pDevice->deviceId.pData = static_cast<u8*>(PAL_MEM_ALLOC(pDeviceId->length + 1));
    // Both allocations are made before either is checked; close frees whichever of them exists.
    if (pDevice->pDriverHandle == nullptr || pDevice->deviceId.pData == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto fail;
    }
    *pDevice->pDriverHandle = nullptr;
    palMemCpy(pDevice->deviceId.pData, pDeviceId->pData, pDeviceId->length);
    pDevice->deviceId.pData[pDeviceId->length] = 0;
    pDevice->deviceId.length = pDeviceId->length;

    status = palUsbDriverOpen(reinterpret_cast<const char*>(pDevice->deviceId.pData), pDevice->pDriverHandle,
                              pOpenParams);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("palDriverOpen failed (%d)", (int)status);
        goto fail;
    }
    // The notify's status is not checked; a failure here does not stop the open.
    driverRequest(pDevice, ZEL_DRIVER_REQUEST_OPEN_NOTIFY, nullptr, 0, nullptr, 0);

    pRemote = static_cast<ZelRemoteDevice*>(PAL_MEM_ALLOC(sizeof(ZelRemoteDevice)));
    if (pRemote == nullptr) {
        ZEL_LOG_ERROR("Memory allocation failed.\n");
        status = KRO_RESULT_SYS_OUT_OF_MEMORY;
        goto fail;
    }
    palMemSet(pRemote, 0, sizeof(*pRemote));
    // On failure the record is freed here because it is not yet attached to the device, so the
    // teardown in close skips it.
    status = _zelSensorIface()->pfnOpen(g_pZelContext->hModule, *pDevice->pDriverHandle, &pRemote->hSensor);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("Vob open failed (%d)", (int)status);
        PAL_MEM_FREE(pRemote);
        goto fail;
    }
    // An empty circular cache list: the head points at itself both ways.
    pRemote->cacheList.next = &pRemote->cacheList;
    pRemote->cacheList.prev = &pRemote->cacheList;
    // Attached only once fully open, so every jump to fail reaches close with no remote record.
    pDevice->pRemoteDevice = pRemote;
    *phDevice = pDevice;
    return KRO_RESULT_OK;

fail:
    // Close with closeFlag 1 frees whatever parts exist; its own status is dropped in favour of
    // the failing step's.
    zelDeviceClose(pDevice, 1);
    return status;
}

// Tears down the remote record, then sends the close notify and closes the driver, then frees the
// device, so the handle is invalid afterwards whatever the answer. The engine context is not
// required.
u32 zelDeviceClose(ZelDevice* hDevice, u32 closeFlag) {
    ZEL_TRACE();
    if (hDevice == nullptr) {
        ZEL_LOG_ERROR("Invalid ZEL handle.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 teardown = _zelDeviceUninitialize(hDevice, closeFlag);
    u32 result = KRO_RESULT_OK;
    if (driverHandle(hDevice) != nullptr) {
        driverRequest(hDevice, ZEL_DRIVER_REQUEST_CLOSE_NOTIFY, nullptr, 0, nullptr, 0);
        u32 status = palUsbDriverClose(driverHandle(hDevice));
        if (status != KRO_RESULT_OK) {
            ZEL_LOG_WARNING("palDriverClose failed (%d)", (int)status);
            result = status;
        }
    }
    if (hDevice->pDriverHandle != nullptr) PAL_MEM_FREE(hDevice->pDriverHandle);
    if (hDevice->deviceId.pData != nullptr) PAL_MEM_FREE(hDevice->deviceId.pData);
    PAL_MEM_FREE(hDevice);
    // A driver close failure wins over a teardown failure.
    return result != KRO_RESULT_OK ? result : teardown;
}

// One step of the sensor's device initialisation; the action the module sets goes back to the
// caller instead of being looped here.
u32 zelDeviceInitialize(ZelDevice* hDevice, ActionInfo* pAction) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pAction == nullptr) {
        ZEL_LOG_ERROR("Output argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = _zelSensorIface()->pfnInitDevice(hDevice->pRemoteDevice->hSensor, pAction);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("initDevice failed (%d)", (int)status);
    return status;
}

u32 zelDeviceInfoGet(ZelDevice* hDevice, ZelDeviceInfo* pInfo) {
    ZEL_TRACE();
    ZelDeviceInfo info;
    VobDeviceInfo vob;
    // Both records are zeroed so that fields the module leaves unset come out as 0.
    palMemSet(&info, 0, sizeof(info));
    palMemSet(&vob, 0, sizeof(vob));
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pInfo == nullptr) {
        ZEL_LOG_ERROR("Output argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = _zelSensorIface()->pfnGetDeviceInfo(hDevice->pRemoteDevice->hSensor, &vob);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("getDeviceInfo failed (%d)", (int)status);
        return status;
    }
    info.transportType = vob.transport;
    info.fwBuildNum = vob.firmwareBuildNumber;
    info.fwMajor = vob.firmwareMajor;
    info.fwMinor = vob.firmwareMinor;
    info.productId = vob.productId;
    palMemCpy(info.serialNumber, vob.serialNumber, sizeof(info.serialNumber));
    info.sensorFlag1 = vob.keySelectionFlag;
    info.sensorFlag2 = vob.advancedSecurity;
    info.sensorFlag3 = vob.flag22;
    info.sensorFlag4 = vob.flag14;
    info.sensorInfoWord = vob.reserved;
    info.pid = vob.usbProductId;
    info.vid = vob.usbVendorId;
    info.pairingStatus = vob.provisioningState;
    info.sensorType = vob.sensorType;
    palMemCpy(info.configVersion, vob.configVersion, sizeof(info.configVersion));
    // *pInfo is written only after both the sensor info and the boot-loader query succeed.
    status = _zelDeviceIsInBlMode(hDevice, &info.inBootLoader);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("_zelDeviceIsInBlMode failed (%d)", (int)status);
        return status;
    }
    *pInfo = info;
    return KRO_RESULT_OK;
}

u32 zelDeviceCapabilityGet(ZelDevice* hDevice, ZelDeviceCapabilities* pCaps) {
    ZEL_TRACE();
    // Handle first, then the output pointer, then context: with a null pCaps and no context the
    // answer is the bad-parameter one.
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pCaps == nullptr) {
        ZEL_LOG_ERROR("Output argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    u64 capability = 0;
    status = _zelSensorIface()->pfnGetCapability(hDevice->pRemoteDevice->hSensor, &capability);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("getCapability failed (%d)", (int)status);
        return status;
    }
    // The 64-bit capability is split: 0x0000000500000003 gives capLow 3 and capHigh 5.
    pCaps->capLow = static_cast<u32>(capability);
    pCaps->capHigh = static_cast<u32>(capability >> 32);
    return KRO_RESULT_OK;
}

// Answers fixed version numbers without asking the module or checking the context; only
// ZEL_MODULE_TYPE_SENSOR is accepted.
u32 zelDeviceGetModuleVersion(ZelDevice* hDevice, u32 moduleType, ZelModuleVersion* pVersion) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pVersion == nullptr) {
        ZEL_LOG_ERROR("Invalid parameter, pVersion is NULL");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (moduleType != ZEL_MODULE_TYPE_SENSOR) {
        ZEL_LOG_ERROR("Invalid ZEL module type");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    pVersion->major = 6;
    pVersion->minor = 0;
    pVersion->patch = 9999;
    pVersion->build = 1132;
    return KRO_RESULT_OK;
}

// One step of the sensor update, passed through; repeating it on the returned action is up to the
// caller.
u32 zelDeviceUpdateProcess(ZelDevice* hDevice, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    ZEL_TRACE();
    u32 status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pAction == nullptr) {
        ZEL_LOG_ERROR("pActionInfo output argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pIn == nullptr || pOut == nullptr) {
        ZEL_LOG_ERROR("Null pointer is received.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = _zelSensorIface()->pfnSensorUpdate(hDevice->pRemoteDevice->hSensor, pAction, pIn, pOut);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("sensorUpdate failed (%d)", (int)status);
    return status;
}

u32 ZelDevicePartitionFormat(ZelDevice* hDevice, u8 partitionId) {
    ZEL_TRACE();
    u32 status = checkHandleThenContext(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // Two input bytes go to the sensor: the constant 1, then partitionId.
    u8 input[2] = {1, partitionId};
    BlobData in = {sizeof(input), input};
    BlobData out = {0, nullptr};
    status = sensorIoctl(hDevice, VOB_IOCTL_CODE_PARTITION_FORMAT, &in, &out);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("VOB_IOCTL_CODE_PARTITION_FORMAT failed (%d).", (int)status);
    return status;
}

u32 zelDeviceClearResetCtx(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandleThenContext(hDevice);
    if (status != KRO_RESULT_OK) return status;
    BlobData in = {0, nullptr};
    BlobData out = {0, nullptr};
    status = sensorIoctl(hDevice, VOB_IOCTL_CODE_CLEAR_RESET_CONTEXT, &in, &out);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("VOB_IOCTL_CODE_CLEAR_RESET_CONTEXT failed (%d).", (int)status);
    return status;
}

// pInfo must point at a buffer, which the module fills. pParam is copied so the module works on
// the copy, while pInfo is passed as is, so whatever the module writes to it reaches the caller.
u32 zelFwOpInfoGet(ZelDevice* hDevice, BlobData* pParam, BlobData* pInfo) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pParam == nullptr) {
        ZEL_LOG_ERROR("paramBlob input argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pInfo == nullptr || pInfo->pData == nullptr) {
        ZEL_LOG_ERROR("pInfo output argument is null");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    BlobData in = *pParam;
    status = sensorIoctl(hDevice, VOB_IOCTL_CODE_FW_OPINFO_GET, &in, pInfo);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("VOB_IOCTL_CODE_FW_OPINFO_GET failed (%d).", (int)status);
    return status;
}

u32 zelDeviceLedConfigure(ZelDevice* hDevice, const u8* pLedConfig) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pLedConfig == nullptr) {
        ZEL_LOG_ERROR("null led config");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    status = _zelCheckContextAndDevice(hDevice);
    if (status != KRO_RESULT_OK) return status;
    // Exactly ZEL_LED_CONFIG_SIZE bytes are read from pLedConfig; the caller must supply that
    // many.
    BlobData in = {ZEL_LED_CONFIG_SIZE, const_cast<u8*>(pLedConfig)};
    BlobData out = {0, nullptr};
    status = sensorIoctl(hDevice, VOB_IOCTL_CODE_LED_CONFIGURE, &in, &out);
    if (status != KRO_RESULT_OK) ZEL_LOG_ERROR("VOB_IOCTL_CODE_LED_CONFIGURE failed (%d).", (int)status);
    return status;
}

// Only the handle is checked, not the context. The type is mapped first, so an unknown type fails
// before anything reaches the driver.
u32 zelDeviceEnableCallback(ZelDevice* hDevice, u32 eventType, PalUsbEventCallback pCallback, void* pContext) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    if (pCallback == nullptr) {
        ZEL_LOG_ERROR("pCallback is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 request = 0;
    status = _eventToIoctl(eventType, &request, 1);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("_eventToIoctl failed (%d)", (int)status);
        return status;
    }
    ZEL_LOG_STATUS("Enable Event listen for eventType = %d, ioctlCode = %d", (int)eventType, (int)request);
    PalUsbEventListenParams params;
    palMemSet(&params, 0, sizeof(params));
    params.callback = pCallback;
    params.context = pContext;
    // Types 2 and 3 share one request; this flag tells the driver which of them it is.
    params.eventType2Flag = eventType == ZEL_DEVICE_EVENT_TYPE_2 ? 1u : 0u;
    status = driverRequest(hDevice, request, &params, PAL_USB_EVENT_LISTEN_PARAMS_SIZE, nullptr, 0);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palDriverIoControl failed with status: %s", palGetResultName(status));
    return status;
}

// Sends the stop request for the type with no parameters; the driver's status is the answer.
u32 zelDeviceDisableCallback(ZelDevice* hDevice, u32 eventType) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    u32 request = 0;
    status = _eventToIoctl(eventType, &request, 0);
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_ERROR("_eventToIoctl failed (%d)", (int)status);
        return status;
    }
    ZEL_LOG_STATUS("Disbale Event listen for eventType = %d, ioctlCode = %d", (int)eventType, (int)request);
    return driverRequest(hDevice, request, nullptr, 0, nullptr, 0);
}

// A driver request only; neither the engine context nor the sensor module is consulted.
u32 zelDeviceHardReset(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    status = driverRequest(hDevice, KRODRV_IOCTL_HARDWARE_RESET, nullptr, 0, nullptr, 0);
    // A failed reset is reported: the callers' loops stop on it.
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palDriverIoControl HARDWARE_RESET failed (%d)", (int)status);
    return status;
}

// A failed request is logged, but this answers 0 whatever the driver says, as zelDeviceEnable and
// zelDeviceSetTsPin do.
u32 zelDeviceDisable(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    status = driverRequest(hDevice, KRODRV_IOCTL_DEVICE_DISABLE, nullptr, 0, nullptr, 0);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palDriverIoControl DEVICE_DISABLE failed (%d)", (int)status);
    return KRO_RESULT_OK;
}

u32 zelDeviceEnable(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    status = driverRequest(hDevice, KRODRV_IOCTL_DEVICE_ENABLE, nullptr, 0, nullptr, 0);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palDriverIoControl DEVICE_ENABLE failed (%d)", (int)status);
    return KRO_RESULT_OK;
}

// The value goes to the driver as a 4-byte input.
u32 zelDeviceSetTsPin(ZelDevice* hDevice, u32 value) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    status = driverRequest(hDevice, KRODRV_IOCTL_SET_TSIN, &value, sizeof(value), nullptr, 0);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palDriverIoControl SET_TSIN failed (%d)", (int)status);
    return KRO_RESULT_OK;
}

// Unlike the TS-pin call, a failed request is answered here.
u32 zelDeviceSetHbmReady(ZelDevice* hDevice, u32 value) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    status = driverRequest(hDevice, KRODRV_IOCTL_SET_HBM_READY, &value, sizeof(value), nullptr, 0);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palDriverIoControl SET_HBM_READY failed (%d)", (int)status);
    return status;
}

// The driver answers one byte, and any non-zero byte becomes 1. pStarted is optional and is left
// untouched when the request fails.
u32 zelDeviceSessionStart(ZelDevice* hDevice, u32 value, u32* pStarted) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    u8 started = 0;
    status = driverRequest(hDevice, KRODRV_IOCTL_SESSION_START, &value, sizeof(value), &started, sizeof(started));
    if (status != KRO_RESULT_OK) {
        ZEL_LOG_WARNING("palDriverIoControl KRODRV_IOCTL_SESSION_START failed (%d)", (int)status);
        return status;
    }
    if (pStarted != nullptr) *pStarted = started != 0 ? 1u : 0u;
    return KRO_RESULT_OK;
}

// Ends the driver session; the driver's status is the answer.
u32 zelDeviceSessionEnd(ZelDevice* hDevice) {
    ZEL_TRACE();
    u32 status = checkHandle(hDevice);
    if (status != KRO_RESULT_OK) return status;
    status = driverRequest(hDevice, KRODRV_IOCTL_SESSION_END, nullptr, 0, nullptr, 0);
    if (status != KRO_RESULT_OK) ZEL_LOG_WARNING("palDriverIoControl KRODRV_IOCTL_SESSION_END failed (%d)", (int)status);
    return status;
}
