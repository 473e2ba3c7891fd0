// Firmware update of the sensor context from the image built into the module: the
// update state machine (slot 17), the image checks and the patch download, and the
// update context that parameter blob 9 carries across the caller's device reset.
//
// One call runs the machine until it ends, or until the re-initialisation of the
// sensor asks the caller to wait (action 2) or to hard-reset the device (action 3);
// the state stays "re-initialise" and the next call goes on from there.
//
// The image is checked before anything of it is sent: its SHA-256 against the digest
// that comes with it, its meta record and product, and (from firmware mode) the
// sensor's version line and build.
#include "orbinSensor.h"
#include "palCrypto.h"
#include "palTagVal.h"

namespace {

enum OrbinUpdateState : u32 {
    eUpdateStart = 0,
    eUpdateBootLoaderEnter = 1,
    eUpdateBootLoaderExit = 2,
    eUpdateReinitialise = 3,
    eUpdateMfwCheck = 4,
    eUpdateMfwDownload = 5,
    eUpdateCfgCheck = 6,
    eUpdateCfgDownload = 7,
    eUpdateFinish = 8,
    eUpdateFailure = 9,
    eUpdateEnd = 10,
};

enum OrbinUpdatePhase : u32 {
    eUpdatePhaseNone = 0,
    eUpdatePhaseFirmware = 1,
    eUpdatePhaseConfiguration = 2,
    eUpdatePhaseForcedExit = 3,
};

#define ORBIN_UPDATE_FLAG_MFW 0x01u
#define ORBIN_UPDATE_FLAG_CFG 0x02u
#define ORBIN_UPDATE_PIPE_TIMEOUT_MS 120000u
#define ORBIN_MFW_PRODUCT_ID 0x41u

enum OrbinMfwTag : u16 {
    eMfwTagMeta = 1,
    eMfwTagMfw = 2,
    eMfwTagCfg = 4,
};

// The image the update takes: the built-in one unless a test selected another.
struct OrbinSelectedImage {
    OrbinMfwImage image;
    const u8* digest;
};
OrbinSelectedImage g_selectedImage = {{0, nullptr}, nullptr};

// Meta record fields (24 bytes, little-endian).
struct OrbinMfwMeta {
    u32 productId;
    u32 buildNum;
    u8 major;
    u8 minor;
};

// The image's container: its first size - 256 bytes (the trailer is never read).
bool _orbinMfwContainerLength(const OrbinMfwImage* pImage, u32* pLength) {
    if (pImage->data == nullptr || pImage->size <= ORBIN_MFW_TRAILER_SIZE ||
        pImage->size - ORBIN_MFW_TRAILER_SIZE > UINT32_MAX) {
        return false;
    }
    *pLength = static_cast<u32>(pImage->size - ORBIN_MFW_TRAILER_SIZE);
    return true;
}

// SHA-256 of the whole image against the digest that came with it.
u32 _orbinMfwIntegrityCheck(const OrbinMfwImage* pImage) {
    const u8* expected = g_selectedImage.digest != nullptr ? g_selectedImage.digest : g_orbinInbuiltMfwDigest;
    if (pImage->size == 0 || pImage->size > UINT32_MAX) {
        ORBIN_LOG_WARNING("The MFW integrity check failed");
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    u8 digest[ORBIN_SHA256_SIZE];
    u32 result = palCryptoDigest(pImage->data, static_cast<u32>(pImage->size), digest, 0);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palCryptoDigest failed (%d)", (int)result);
        return result;
    }
    if (palMemCmp(digest, expected, ORBIN_SHA256_SIZE) != 0) {
        ORBIN_LOG_WARNING("The MFW integrity check failed");
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    return KRO_RESULT_OK;
}

// Checks the image's integrity and reads its meta record.
u32 _orbinMfwMetaRead(const OrbinMfwImage* pImage, OrbinMfwMeta* pMeta) {
    u32 result = _orbinMfwIntegrityCheck(pImage);
    if (result != KRO_RESULT_OK) return result;
    u32 containerLength = 0;
    if (!_orbinMfwContainerLength(pImage, &containerLength)) {
        ORBIN_LOG_WARNING("The MFW meta data is not found");
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    PalTagValContainer* hContainer = nullptr;
    result = palTagValContainerInit(&hContainer);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palTagValContainerInit failed with error: %d", (int)result);
        return result;
    }
    result = palTagValSetBlobAsContainerDataByRef(hContainer, containerLength, pImage->data);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("Set data as blob failed with error: %d", (int)result);
    } else {
        u32 length = 0;
        u8* meta = nullptr;
        if (palTagValGetByteDataPropertyByRef(hContainer, eMfwTagMeta, &length, &meta) != KRO_RESULT_OK ||
            length != ORBIN_MFW_META_SIZE) {
            ORBIN_LOG_WARNING("The MFW meta data is not found");
            result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
        } else {
            pMeta->productId = kro::loadLe32(meta);
            pMeta->buildNum = kro::loadLe32(meta + 12);
            pMeta->major = meta[16];
            pMeta->minor = meta[17];
        }
    }
    palTagValContainerUninit(hContainer);
    return result;
}

// Takes the image for a download that no version check precedes (a sensor found in
// its boot loader, or a later call of the same update): integrity, meta record and
// the image's product are checked all the same.
u32 _orbinMfwTake(OrbinSensorContext* hSensor, OrbinMfwImage* pImage) {
    u32 result = _orbinInbuiltMfwGet(hSensor, pImage);
    if (result != KRO_RESULT_OK) return result;
    OrbinMfwMeta meta = {};
    result = _orbinMfwMetaRead(pImage, &meta);
    if (result == KRO_RESULT_OK && meta.productId != ORBIN_MFW_PRODUCT_ID) {
        ORBIN_LOG_WARNING("The MFW is not compatible");
        result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    if (result != KRO_RESULT_OK) *pImage = OrbinMfwImage{0, nullptr};
    return result;
}

void _orbinUpdateCtxFree(OrbinSensorContext* hSensor) {
    if (hSensor->pUpdateCtx != nullptr) PAL_MEM_FREE(hSensor->pUpdateCtx);
    hSensor->pUpdateCtx = nullptr;
}

// Download with the pipe time-outs raised for the boot loader's flash writes; the
// old ones come back whatever the outcome.
u32 _orbinUpdateMfwDownload(OrbinSensorContext* hSensor, OrbinMfwImage* pImage) {
    u32 oldRequest = 0, oldReply = 0;
    u32 result = _orbinSetPipeTimeouts(hSensor, ORBIN_UPDATE_PIPE_TIMEOUT_MS, ORBIN_UPDATE_PIPE_TIMEOUT_MS,
                                       &oldRequest, &oldReply);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("_orbinSetPipeTimeouts failed with return value %d", (int)result);
        return result;
    }
    if (pImage->data == nullptr) result = _orbinMfwTake(hSensor, pImage);
    if (result == KRO_RESULT_OK) result = _orbinMfwDownload(hSensor, pImage, 0);
    u32 restored = _orbinSetPipeTimeouts(hSensor, oldRequest, oldReply, nullptr, nullptr);
    if (restored != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("Failed to restore the pipe timeouts (%d)", (int)restored);
    }
    return result;
}

}  // namespace

void orbinInbuiltMfwSelect(const OrbinMfwImage* pImage, const u8 digest[32]) {
    if (pImage == nullptr) {
        g_selectedImage = OrbinSelectedImage{{0, nullptr}, nullptr};
    } else {
        g_selectedImage = OrbinSelectedImage{*pImage, digest};
    }
}

u32 _orbinInbuiltMfwGet(OrbinSensorContext* hSensor, OrbinMfwImage* pImage) {
    OrbinMfwImage image = g_selectedImage.image.data != nullptr
                              ? g_selectedImage.image
                              : OrbinMfwImage{g_orbinInbuiltMfwSize, g_orbinInbuiltMfwData};
    if (image.data == nullptr || image.size == 0) {
        ORBIN_LOG_ERROR("Inbuilt MFW absent");
        return KRO_RESULT_GEN_ERROR;
    }
    *pImage = image;
    return KRO_RESULT_OK;
}

u32 _orbinMfwProductCompatible(OrbinSensorContext* hSensor, u32 imageProductId) {
    const u8 product = hSensor->deviceInfo.productId;
    return imageProductId == ORBIN_MFW_PRODUCT_ID &&
                   (product == ORBIN_PRODUCT_FIRMWARE || product == ORBIN_PRODUCT_BOOT_LOADER_B)
               ? 1
               : 0;
}

// Flags 0x01 when the image belongs to the sensor's firmware line (same major and
// minor) and carries a newer build.
u32 _orbinMfwUpdateCheck(OrbinSensorContext* hSensor, const OrbinMfwImage* pImage, u32* pFlags) {
    OrbinMfwMeta meta = {};
    u32 result = _orbinMfwMetaRead(pImage, &meta);
    if (result != KRO_RESULT_OK) return result;
    if (!_orbinMfwProductCompatible(hSensor, meta.productId)) {
        ORBIN_LOG_WARNING("The MFW is not compatible");
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    const VobDeviceInfo& info = hSensor->deviceInfo;
    if (info.firmwareMajor == meta.major && info.firmwareMinor == meta.minor &&
        info.firmwareBuildNumber < meta.buildNum) {
        *pFlags |= ORBIN_UPDATE_FLAG_MFW;
    }
    return KRO_RESULT_OK;
}

// No configuration update is ever offered.
u32 _orbinCfgUpdateCheck(OrbinSensorContext* hSensor, const OrbinMfwImage* pImage, u32* pFlags) {
    return KRO_RESULT_OK;
}

// The patches of tag 2 (firmware) or tag 4 (configuration), each {u32 length; bytes},
// one boot-loader patch command each, in order.
u32 _orbinMfwDownload(OrbinSensorContext* hSensor, const OrbinMfwImage* pImage, u32 configuration) {
    if (configuration) {
        ORBIN_LOG_WARNING("Start CFG update procedure");
    } else {
        ORBIN_LOG_WARNING("Start MFW update procedure");
    }
    u32 containerLength = 0;
    if (!_orbinMfwContainerLength(pImage, &containerLength)) {
        ORBIN_LOG_WARNING("The payload is not found");
        return KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    PalTagValContainer* hContainer = nullptr;
    u32 result = palTagValContainerInit(&hContainer);
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("palTagValContainerInit failed with error: %d.", (int)result);
        return result;
    }
    result = palTagValSetBlobAsContainerDataByRef(hContainer, containerLength, pImage->data);
    u32 itemLength = 0;
    u8* item = nullptr;
    if (result != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("Set data as blob failed with error: %d.", (int)result);
    } else if (palTagValGetByteDataPropertyByRef(hContainer, configuration ? eMfwTagCfg : eMfwTagMfw, &itemLength,
                                                 &item) != KRO_RESULT_OK) {
        ORBIN_LOG_WARNING("The payload is not found");
        result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
    }
    kro::ByteReader reader(item, itemLength);
    while (result == KRO_RESULT_OK && !reader.atEnd()) {
        u32 patchLength = 0;
        if (!reader.le32(&patchLength)) {
            ORBIN_LOG_WARNING("No enough data for retrieving patch len");
            result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
            break;
        }
        const u8* patch = nullptr;
        if (!reader.take(patchLength, &patch)) {
            ORBIN_LOG_WARNING("No enough data for retrieving patch data");
            result = KRO_RESULT_GEN_UNEXPECTED_FORMAT;
            break;
        }
        BlobData blob = {patchLength, const_cast<u8*>(patch)};
        result = orbinCmdDownloadBootLoaderPatch(hSensor, &blob);
        if (result != KRO_RESULT_OK) {
            ORBIN_LOG_WARNING("orbinCmdDownloadBootLoaderPatch failed with return value %d", (int)result);
        }
    }
    palTagValContainerUninit(hContainer);
    return result;
}

u32 orbinSensorUpdate(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    ORBIN_TRACE_ENTER();
    if (pAction == nullptr) {
        ORBIN_LOG_ERROR("pActionInfo parameter is null");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (hSensor == nullptr) {
        ORBIN_LOG_ERROR("hSensor is NULL");
        ORBIN_TRACE_EXIT();
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (hSensor->pUpdateCtx == nullptr) {
        hSensor->pUpdateCtx = static_cast<OrbinUpdateContext*>(PAL_MEM_ALLOC(sizeof(OrbinUpdateContext)));
        if (hSensor->pUpdateCtx == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            ORBIN_TRACE_EXIT();
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        palMemSet(hSensor->pUpdateCtx, 0, sizeof(OrbinUpdateContext));
    }
    OrbinUpdateContext* ctx = hSensor->pUpdateCtx;
    pAction->action = ACTION_CALL_AGAIN_AFTER;
    pAction->value = 0;

    u32 result = KRO_RESULT_OK;
    OrbinMfwImage image = {0, nullptr};  // taken again in every call that needs it
    bool pause = false;
    while (ctx->state != eUpdateEnd && !pause) {
        switch (ctx->state) {
            case eUpdateStart:
                ctx->phase = eUpdatePhaseNone;
                if (orbinIsBootLoader(hSensor)) {
                    ORBIN_LOG_WARNING("Sensor is in BL mode at initial state");
                    ctx->state = eUpdateBootLoaderExit;
                } else {
                    ctx->state = eUpdateMfwCheck;
                }
                break;

            case eUpdateBootLoaderEnter:
                ctx->state = eUpdateReinitialise;
                result = _orbinBootLoaderModeEnter(hSensor);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_ERROR("_orbinBootLoaderModeEnter failed with return value %d", (int)result);
                    ctx->state = eUpdateFailure;
                    break;
                }
                {
                    u32 closed = orbinTlsSessionClose(hSensor, 1);
                    if (closed != KRO_RESULT_OK) ORBIN_LOG_WARNING("orbinTlsSessionClose failed with status %d", (int)closed);
                }
                break;

            case eUpdateBootLoaderExit:
                ctx->state = eUpdateReinitialise;
                result = _orbinBootLoaderModeExit(hSensor);
                if (result != KRO_RESULT_OK) {
                    ORBIN_LOG_ERROR("_orbinBootLoaderModeExit failed with return value %d", (int)result);
                    ctx->state = eUpdateFailure;
                }
                break;

            case eUpdateReinitialise:
                if (!hSensor->initialised) {
                    result = _orbinInitDevice(hSensor, pAction);
                    if (result != KRO_RESULT_OK && result != KRO_RESULT_SENSOR_NEED_TO_RESET_OWNER) {
                        ORBIN_LOG_ERROR("_orbinInitDevice failed with return value %d", (int)result);
                        ctx->state = eUpdateFailure;
                        break;
                    }
                    if (pAction->action == ACTION_HARD_RESET) {
                        pause = true;
                        break;
                    }
                    // The step asked to be called again (its retry wait): the device
                    // information is not the sensor's yet, so the machine waits here.
                    if (result == KRO_RESULT_OK && !hSensor->initialised) {
                        ORBIN_LOG_WARNING("Sensor re-initialisation pending, update waits (%d ms)", (int)pAction->value);
                        pause = true;
                        break;
                    }
                }
                if (orbinIsBootLoader(hSensor)) {
                    switch (ctx->phase) {
                        case eUpdatePhaseNone:
                            ORBIN_LOG_WARNING("Failed to exit from BL mode, there is no MFW on sensor");
                            result = _orbinMfwTake(hSensor, &image);
                            if (result != KRO_RESULT_OK) {
                                ctx->state = eUpdateFailure;
                                break;
                            }
                            ctx->phase = eUpdatePhaseFirmware;
                            ctx->state = eUpdateMfwDownload;
                            break;
                        case eUpdatePhaseFirmware:
                            ctx->state = eUpdateMfwDownload;
                            break;
                        case eUpdatePhaseConfiguration:
                            ctx->state = eUpdateCfgDownload;
                            break;
                        default:
                            ORBIN_LOG_ERROR("Sensor Update failed, Force BL mode exit failed");
                            result = ctx->savedResult;
                            ctx->state = eUpdateEnd;
                            break;
                    }
                } else {
                    switch (ctx->phase) {
                        case eUpdatePhaseNone:
                            ctx->state = eUpdateMfwCheck;
                            break;
                        case eUpdatePhaseFirmware:
                            ctx->state = eUpdateCfgCheck;
                            break;
                        case eUpdatePhaseConfiguration:
                            ctx->state = eUpdateFinish;
                            break;
                        default:
                            result = ctx->savedResult;
                            ctx->state = eUpdateEnd;
                            break;
                    }
                }
                break;

            case eUpdateMfwCheck:
                result = _orbinInbuiltMfwGet(hSensor, &image);
                if (result == KRO_RESULT_OK) result = _orbinMfwUpdateCheck(hSensor, &image, &ctx->flags);
                if (result != KRO_RESULT_OK) {
                    ctx->state = eUpdateFailure;
                } else if (ctx->flags & ORBIN_UPDATE_FLAG_MFW) {
                    ctx->phase = eUpdatePhaseFirmware;
                    ctx->state = eUpdateBootLoaderEnter;
                } else {
                    ctx->state = eUpdateCfgCheck;
                }
                break;

            case eUpdateMfwDownload:
                result = _orbinUpdateMfwDownload(hSensor, &image);
                if (result != KRO_RESULT_OK) {
                    ctx->state = eUpdateFailure;
                } else {
                    ctx->flags &= ~ORBIN_UPDATE_FLAG_MFW;
                    ctx->state = eUpdateBootLoaderExit;
                }
                break;

            case eUpdateCfgCheck:
                result = _orbinCfgUpdateCheck(hSensor, &image, &ctx->flags);
                if (result != KRO_RESULT_OK) {
                    ctx->state = eUpdateFailure;
                } else if (ctx->flags & ORBIN_UPDATE_FLAG_CFG) {
                    ctx->phase = eUpdatePhaseConfiguration;
                    ctx->state = eUpdateBootLoaderEnter;
                } else {
                    ctx->state = eUpdateFinish;
                }
                break;

            case eUpdateCfgDownload:
                result = KRO_RESULT_OK;
                if (image.data == nullptr) {
                    result = _orbinMfwTake(hSensor, &image);
                    if (result == KRO_RESULT_OK) result = _orbinCfgUpdateCheck(hSensor, &image, &ctx->flags);
                }
                if (result == KRO_RESULT_OK) result = _orbinMfwDownload(hSensor, &image, 1);
                if (result != KRO_RESULT_OK) {
                    ctx->state = eUpdateFailure;
                } else {
                    ctx->flags &= ~ORBIN_UPDATE_FLAG_CFG;
                    ctx->state = eUpdateBootLoaderExit;
                }
                break;

            case eUpdateFinish:
                pAction->action = ACTION_DONE;
                pAction->value = 0;
                ctx->state = eUpdateEnd;
                break;

            case eUpdateFailure:
                if (ctx->phase == eUpdatePhaseForcedExit) {
                    result = ctx->savedResult;
                    ctx->state = eUpdateEnd;
                } else if (orbinIsBootLoader(hSensor)) {
                    // Out of the boot loader first; the update then ends with this result.
                    ctx->savedResult = result;
                    ctx->phase = eUpdatePhaseForcedExit;
                    ctx->state = eUpdateBootLoaderExit;
                } else {
                    ctx->state = eUpdateEnd;
                }
                break;

            default:
                // A state outside the machine cannot come from a restored context
                // (checked there); end rather than loop.
                ORBIN_LOG_ERROR("Invalid update state %u", ctx->state);
                result = KRO_RESULT_GEN_ERROR;
                ctx->state = eUpdateEnd;
                break;
        }
    }

    if (ctx->state == eUpdateEnd || (result != KRO_RESULT_OK && result != KRO_RESULT_GEN_BUFFER_TOO_SMALL)) {
        _orbinUpdateCtxFree(hSensor);
    }
    ORBIN_TRACE_EXIT();
    return result;
}

// Parameter blob 9 get: into an empty blob a new buffer for the caller; into a blob
// with data and room for 32 bytes a copy. Without an update context there is nothing
// to hand out (118).
u32 _orbinUpdateCtxGet(OrbinSensorContext* hSensor, BlobData* pData) {
    if (hSensor->pUpdateCtx == nullptr) {
        ORBIN_LOG_WARNING("No firmware update context");
        return KRO_RESULT_GEN_OBJECT_DOESNT_EXIST;
    }
    const u32 size = sizeof(OrbinUpdateContext);
    if (pData->length == 0 && pData->pData == nullptr) {
        pData->pData = static_cast<u8*>(PAL_MEM_ALLOC(size));
        if (pData->pData == nullptr) {
            ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
    } else if (pData->pData == nullptr || pData->length < size) {
        ORBIN_LOG_WARNING("Invalid pParamData");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    palMemCpy(pData->pData, hSensor->pUpdateCtx, size);
    pData->length = size;
    return KRO_RESULT_OK;
}

// Parameter blob 9 set: exactly 32 bytes of a context the machine can run (state,
// phase and flags in range) replace the update context; the sensor reset that the
// caller has just done replaces the next initialisation's own reset.
u32 _orbinUpdateCtxRestore(OrbinSensorContext* hSensor, BlobData* pData) {
    if (pData->length != sizeof(OrbinUpdateContext)) {
        ORBIN_LOG_WARNING("Invalid paramData size");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinUpdateContext restored;
    palMemCpy(&restored, pData->pData, sizeof(restored));
    if (restored.state > eUpdateEnd || restored.phase > eUpdatePhaseForcedExit ||
        (restored.flags & ~(ORBIN_UPDATE_FLAG_MFW | ORBIN_UPDATE_FLAG_CFG)) != 0) {
        ORBIN_LOG_WARNING("Invalid update context (state %u, phase %u, flags 0x%x)", restored.state, restored.phase,
                          restored.flags);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinUpdateContext* pContext = static_cast<OrbinUpdateContext*>(PAL_MEM_ALLOC(sizeof(OrbinUpdateContext)));
    if (pContext == nullptr) {
        ORBIN_LOG_ERROR(ORBIN_MEMORY_FAILED);
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    *pContext = restored;
    _orbinUpdateCtxFree(hSensor);
    hSensor->pUpdateCtx = pContext;
    hSensor->resetDone = 1;
    // That reset ended the sensor's session: the host's goes too.
    orbinTlsSensorReset(hSensor);
    return KRO_RESULT_OK;
}
